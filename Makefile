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
#   OutputBeyondAReply: the server holds 2 GiB of a program's output, which the
#     sanitizer's shadow memory makes several times more than the machine has
#   LargeBodyHoldsUpNobody, RepliesNobodyReadsTimeOut, MemoryBound.*StayWithin: they
#     bound how long tens of megabytes take, which the sanitizer's slowdown breaks
#   ClientsThatNeverReadHoldNoWorker: it bounds how long a small request takes
#     beside 100 stalled ones, which the slowdown breaks on two processors
TSAN_EXCLUDE ?= browser_|HostileClients.OutputBeyondAReplyIsAServerError|Exchange.LargeBodyHoldsUpNobodyAndIsHeldOnce|HostileClients.RepliesNobodyReadsTimeOut|MemoryBound.*StayWithin|HostileClients.ClientsThatNeverReadHoldNoWorker
# A test that holds 2 GiB runs after the others, alone: the memory it takes
# would slow the tests that bound how long something takes.
ALONE := HostileClients.OutputBeyondAReplyIsAServerError
FUZZ_BUILD ?= build-fuzz
# make fuzz: seconds each target runs, and which (default all; names after fuzz_)
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
# make soak: seconds of steady mixed load (not in CI); the figure is soak/soak.png
SOAK_SECONDS ?= 3600

.PHONY: all deps build package test test-asan test-tsan test-fuzz fuzz-build fuzz soak run bench cluster-test cluster-bench clean

all: build

deps:
	@scripts/install-packages build test package

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The Debian package: $(BUILD)/kesto_VERSION_ARCH.deb (README, Installing the package)
package: build
	@cmake --build $(BUILD) --target deb

test: build
	@scripts/install-packages browser
	@scripts/browser-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '$(ALONE)'
	ctest --test-dir $(BUILD) --output-on-failure -R '$(ALONE)'
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E 'browser_|$(ALONE)'
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -R '$(ALONE)'

# The servers the tests start inherit the options; a report in their output
# fails the test (tests/support).
test-tsan:
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=suppressions=$(SANITIZERS)/tsan.supp:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TSAN_EXCLUDE)'

# The fuzz targets (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer):
# make test runs each for a fixed number of inputs, make fuzz for FUZZ_SECONDS.
fuzz-build:
	@scripts/install-packages build fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

test-fuzz: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

soak: build
	@scripts/install-packages bench
	@scripts/soak $(BUILD) $(SOAK_SECONDS) $(CURDIR)/soak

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) run soak
