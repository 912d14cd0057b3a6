# Set-up and the everyday commands; see README.md.
PORT ?= 8080
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SANITIZERS := $(CURDIR)/tests/sanitizers
# Every test also runs under ThreadSanitizer, so new concurrent tests are covered
# without listing them. A test that cannot run there is left out by adding its
# name to this CTest -E pattern, with the reason in a comment.
#   browser_: a Chromium run, not our threads
TSAN_EXCLUDE ?= browser_

.PHONY: all deps build test test-asan test-tsan run bench cluster-test cluster-bench clean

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
	@$(MAKE) --no-print-directory test-tsan

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E browser_

# The servers the tests start inherit the options; a report in their output
# fails the test (tests/support).
test-tsan:
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=suppressions=$(SANITIZERS)/tsan.supp:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TSAN_EXCLUDE)'

run: build
	@scripts/run-example $(BUILD) $(PORT)

bench: build
	@scripts/install-packages bench
	@bench/run $(BUILD)

# Three instances behind haproxy with one PostgreSQL, on loopback addresses
# of their own (examples/cluster); the figures hold each to one CPU share.
cluster-test: build
	@scripts/install-packages cluster
	@scripts/cluster-test $(BUILD)

cluster-bench: build
	@scripts/install-packages cluster
	@scripts/cluster-test $(BUILD) figures

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) run
