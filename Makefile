# make demo   installs what is missing, builds what the demo runs, runs the updater against the bundled server
# make test   installs what is missing, builds, runs every test, then the sanitizer runs
# make        builds everything with the packages already installed (scripts/install-deps.sh installs them)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 30

# Programs that `make demo` runs: the demo build of the updater (it carries the demo's release key)
# with its privileged helper, the local server, the demo product, the release signing tool and the
# tools the updater calls.
DEMO_TARGETS = updater_demo com.Velmora.InstallHelper resserver demoproduct sign-release hdiutil installer open

.PHONY: all deps bench-deps configure build test unit-tests asan-tests fuzz-tests tsan tsan-tests demo bench format clean

all: build

deps:
	bash scripts/install-deps.sh

bench-deps:
	bash scripts/install-deps.sh --bench

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The everyday loop: every test of the main build (GUI and end-to-end tests under a private Xvfb).
unit-tests: deps
	$(MAKE) build
	bash scripts/with-xvfb.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The non-GUI tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-tests: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUPDATER_BUILD_GUI=OFF \
	      -DUPDATER_BUILD_BENCH=OFF -DUPDATER_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'gui|e2e'

# libFuzzer targets, each run for a bounded time.
fuzz-tests: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_FUZZ=ON \
	      -DUPDATER_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

# ThreadSanitizer run of the threaded parts (downloader, manager, install thread).
tsan-tests: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DUPDATER_BUILD_GUI=OFF \
	      -DUPDATER_BUILD_BENCH=OFF -DUPDATER_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L threads
tsan: tsan-tests

test: unit-tests asan-tests fuzz-tests tsan-tests

demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

bench: deps bench-deps
	$(MAKE) build
	bash scripts/run-bench.sh $(BUILD)

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
