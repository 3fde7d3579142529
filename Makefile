# The two commands of the README: `make run` and `make test`. Each installs what it needs first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting (peers, sockets, timers): three times as many run at once
# as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))

.PHONY: setup build check-fast test lint tidy-changed asan-build tsan-build layout thread-safety run asan tsan sanitize bench bench-build clean fuzz fuzz-smoke package package-smoke

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The inner loop: build what the unit tests need and run them (seconds after a one-file change).
check-fast: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target unit_tests
	cd $(BUILD_DIR) && ctest -j $(JOBS) -L unit --output-on-failure

# Every test, and beside them (at the lowest CPU priority, in the time the tests leave the CPUs
# idle) the layout of the C++ and frontend sources, ESLint, the thread-safety analysis and
# clang-tidy on the changed sources; LINT=1 checks all of `make lint` instead (clang-tidy on every
# source). The checks' output follows the tests'; either failing fails the run (scripts/test).
test: build
	@BUILD_DIR=$(BUILD_DIR) TEST_JOBS=$(TEST_JOBS) scripts/test $(if $(filter 1,$(LINT)),lint,layout thread-safety tidy-changed)

# Layout (clang-format-16, Prettier), ESLint on the frontend, clang-tidy-16 (bounded by
# TIDY_SECONDS) and the thread-safety analysis (bounded by TSA_SECONDS). `scripts/format` applies the layout.
lint: layout
	@BUILD_DIR=$(BUILD_DIR) scripts/tidy
	@BUILD_DIR=$(BUILD_DIR) scripts/thread-safety

# clang-tidy-16 over the sources changed since this branch left its upstream (else the last commit),
# bounded by TIDY_SECONDS (default 300); part of `make test`.
tidy-changed: setup
	@BUILD_DIR=$(BUILD_DIR) TIDY_SECONDS=$${TIDY_SECONDS:-300} scripts/tidy --changed

# clang-16's -Wthread-safety over the daemon's sources (part of `make test` and `make lint`).
thread-safety: setup
	@BUILD_DIR=$(BUILD_DIR) scripts/thread-safety

# Layout (clang-format-16 and Prettier; `scripts/format` applies it), ESLint, and the paths the
# README and docs/ name (each must exist in the tree): seconds.
layout: setup
	@scripts/format --check
	@cd frontend && npx --no-install eslint .
	@scripts/check-doc-paths

# The sanitizers' reports name functions, files and lines through llvm-symbolizer, which they do not
# always find on their own.
SYMBOLIZER := $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)
SYMBOLIZER_OPTION := $(if $(SYMBOLIZER),external_symbolizer_path=$(SYMBOLIZER))

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang-16; only what they need is
# built). The fuzz harnesses are among them, linked with libFuzzer, replaying their corpora.
asan: asan-build
	cd $(ASAN_DIR) && ASAN_OPTIONS="$(SYMBOLIZER_OPTION) $$ASAN_OPTIONS" UBSAN_OPTIONS="$(SYMBOLIZER_OPTION) $$UBSAN_OPTIONS" \
	  ctest -j $(JOBS) -L unit --output-on-failure

# Unit tests under ThreadSanitizer. (The integration tests drive gRPC, paho and curl, which are
# not built with it and would only show its false reports; the unit tests that reach into gRPC
# have its accesses suppressed, cmake/sanitize/tsan.supp.)
tsan: tsan-build
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/sanitize/tsan.supp $(SYMBOLIZER_OPTION) $$TSAN_OPTIONS" \
	  ctest -j $(JOBS) -L unit --output-on-failure

# The sanitizer builds alone (CI starts them while `make test` runs its checks and tests).
asan-build: setup
	@cmake -S . -B $(ASAN_DIR) -G Ninja -C cmake/sanitize/asan.cmake >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target unit_tests

tsan-build: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -C cmake/sanitize/tsan.cmake >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_tests

# Both sanitizer variants, as CI runs them after `make test`.
sanitize: asan tsan

# CHIRPSTACK=4: the demo against the ChirpStack v4 simulator (examples/modbus-server-v4.yaml).
CHIRPSTACK ?= 3
run: build
	@CHIRPSTACK=$(CHIRPSTACK) scripts/demo

# A libFuzzer campaign (clang-16, ASan+UBSan): each target for FUZZ_SECONDS, FUZZ_PARALLEL at once.
FUZZ_SECONDS ?= 180
FUZZ_PARALLEL ?= 1
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/fuzz $(FUZZ_TARGETS)

# A short run of every target for 25 s.
fuzz-smoke: setup
	@FUZZ_SECONDS=25 scripts/fuzz

# The benchmarks are not part of `make build`: `make bench-build` builds them (each bench/<area>/
# into $(BUILD_DIR)/bench/<area>/), `make bench` runs every executable named *_bench; the first that
# fails stops the run with its status.
bench-build: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches

bench: bench-build
	@set -e; for b in $$(find $(BUILD_DIR)/bench -name '*_bench' -type f -perm -u+x | sort); do \
	  echo "== $$b"; "$$b"; done

# The Debian package of the daemon alone, in build-<arch>: for this machine, or with ARCH=arm64 or
# ARCH=armhf cross-compiled for a gateway box (scripts/setup-cross installs the cross compiler and
# the target's libraries; cmake/cross/ holds the toolchain files).
ARCH ?=
package: setup
	@scripts/package $(ARCH)

# The package checked (control data, file list against this machine's package) and its binary run
# against real peers, under qemu-user-static for another architecture. Builds this machine's
# package too, to compare with.
package-smoke: package
	@$(if $(ARCH),scripts/package >/dev/null,true)
	@scripts/package-smoke $(ARCH)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) build-fuzz build-fuzz-ci build-$$(dpkg --print-architecture) build-arm64 build-armhf
