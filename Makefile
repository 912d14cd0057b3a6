# Set-up and the everyday commands; see README.md.
PORT ?= 8080
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build test test-asan run bench clean

all: build

deps:
	@scripts/install-packages build test

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/install-packages browser
	@scripts/browser-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E browser_

run: build
	@scripts/run-example $(BUILD) $(PORT)

bench: build
	@scripts/install-packages bench
	@bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) run
