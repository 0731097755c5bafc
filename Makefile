# The README's commands over CMake (`./make TARGET` first installs make itself). Each target
# installs the Debian packages it needs (DEPS, below); the bundle of a release, the demo and the
# benchmarks build no tests (TESTING), and the bundle and the demo no benchmarks (BENCH).
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
BUNDLE     ?= $(BUILD)/install
FUZZ_SECONDS ?= 60
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# arm64 desktops: the same sources cross-built in a tree of their own (make arm64).
ARM64_BUILD  ?= build-arm64
ARM64_BUNDLE ?= $(ARM64_BUILD)/install
# What the arm64 tree builds of the tests, to run under emulation (tests/arm64): the channel and
# install tests with the host and fixtures they need (the kept-release tests take the power-cut
# folder's hold host), and the AppImage runtime's.
ARM64_TEST_AREAS ?= host;support;channel;install;appimage_runtime;powercut
DEPS       ?= test
TESTING    ?= ON
BENCH      ?= ON
# ON turns compiler warnings into errors (CI and the sanitizer trees).
WERROR     ?= OFF
CLANG_FORMAT ?= clang-format-14

# Sanitizer run-time settings for every process the tests start. Leak reports are suppressed only
# for third-party libraries, by tests/sanitizers/lsan.supp.
SANITIZER_ENV = \
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps configure build install-bundle bundle test arm64 test-arm64 demo bench fuzz sanitize format-check clean

all: build

# Target-specific values reach the prerequisites too: `make demo` installs and builds less. So
# `test` needs the bundle through install-bundle, which sets nothing, not through `bundle`.
bundle: DEPS = bundle
bundle: TESTING = OFF
bundle: BENCH = OFF
demo: DEPS = demo
demo: TESTING = OFF
demo: BENCH = OFF
bench: DEPS = bench
bench: TESTING = OFF
fuzz: DEPS = fuzz
sanitize: DEPS = sanitize
format-check: DEPS = format-check

deps:
	@scripts/install-deps.sh $(DEPS)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=$(TESTING) \
	  -DPELLARK_BENCH=$(BENCH) -DPELLARK_WERROR=$(WERROR) \
	  -DPELLARK_ARM64_BUILD=$(abspath $(ARM64_BUILD)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The objects installed stripped; their debug information goes to $(BUNDLE).debug/ and the
# runtime's to $(BUILD)/pellark-appimage-runtime.debug (docs/releasing.md).
install-bundle: build
	@cmake --install $(BUILD) --prefix $(BUNDLE) >/dev/null

# What a release is made from: no tests, no benchmarks.
bundle: install-bundle

# The whole suite, the arm64 tree's tests under emulation among them (tests/arm64).
test: install-bundle arm64
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Only the arm64 tests: the arm64 tree's own under emulation, in a user namespace with a private
# binfmt_misc registration, and the arm64 AppImage's update cycle in an arm64 Debian. The release
# tools they run ask the build machine's release check, which $(BUILD) makes.
test-arm64: install-bundle arm64
	@ctest --test-dir $(BUILD) --output-on-failure -R '^arm64\.'

# The arm64 tree and its bundle, built with Debian's cross toolchain (cmake/aarch64-linux-gnu.cmake).
arm64:
	@scripts/install-deps.sh arm64
	@scripts/unpack-deb.sh libsquashfuse-dev:arm64 $(ARM64_BUILD)/foreign
	@cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_PREFIX_PATH=$(abspath $(ARM64_BUILD))/foreign/usr -DBUILD_TESTING=$(TESTING) \
	  -DPELLARK_TEST_AREAS="$(ARM64_TEST_AREAS)" -DPELLARK_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ARM64_BUILD) -j $(JOBS)
	@cmake --install $(ARM64_BUILD) --prefix $(ARM64_BUNDLE) >/dev/null

demo: install-bundle
	@scripts/demo.sh $(BUILD) $(BUNDLE)

bench: install-bundle
	@bench/run $(BUILD) $(BUNDLE)

# Each fuzz target for FUZZ_SECONDS seconds, built with clang in its own tree.
fuzz: deps
	@JOBS=$(JOBS) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the thread tests (label
# concurrency) under ThreadSanitizer; each in a tree of its own, warnings as errors.
sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPELLARK_WERROR=ON \
	  -DPELLARK_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@env $(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPELLARK_WERROR=ON \
	  -DPELLARK_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target pellark_concurrency_tests
	@env $(SANITIZER_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L concurrency

# Fails if a tracked C or C++ file differs from what the repository's .clang-format makes of it,
# breaks one of the rules in scripts/check-rules.py (docs/HACKING.md), or if shellcheck or pyflakes
# has a warning for a tracked shell script or Python tool.
SHELL_SCRIPTS = git ls-files -z '*.sh' '*.bash'; git grep -Ilz -e '^\#!/usr/bin/env bash' -e '^\#!/bin/sh'
PYTHON_TOOLS = git ls-files -z '*.py'; git grep -Ilz -e '^\#!/usr/bin/env python3' -e '^\#!/usr/bin/python3'
format-check: deps
	@git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 $(CLANG_FORMAT) --dry-run -Werror
	@scripts/check-rules.py
	@{ $(SHELL_SCRIPTS); } | sort -zu | xargs -0 shellcheck -x
	@{ $(PYTHON_TOOLS); } | sort -zu | xargs -0 pyflakes3

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD)
