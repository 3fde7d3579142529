# The two commands of the README: `make run` and `make test`. Each installs what it needs first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: setup build test lint layout thread-safety run asan tsan sanitize bench clean fuzz fuzz-smoke

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The layout of the C++ and frontend sources, ESLint and the thread-safety analysis are always
# checked; LINT=1 makes `make test` run all of `make lint` first (clang-tidy too).
test: build $(if $(filter 1,$(LINT)),lint,layout thread-safety)
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Layout (clang-format-16, Prettier), ESLint on the frontend, clang-tidy-16 (bounded by
# TIDY_SECONDS) and the thread-safety analysis (bounded by TSA_SECONDS). `scripts/format` applies the layout.
lint: layout
	@BUILD_DIR=$(BUILD_DIR) scripts/tidy
	@BUILD_DIR=$(BUILD_DIR) scripts/thread-safety

# clang-16's -Wthread-safety over the daemon's sources (part of `make test` and `make lint`).
thread-safety: setup
	@BUILD_DIR=$(BUILD_DIR) scripts/thread-safety

# Layout (clang-format-16 and Prettier; `scripts/format` applies it), ESLint, and the paths the
# README and docs/ name (each must exist in the tree): seconds.
layout: setup
	@scripts/format --check
	@cd frontend && npx --no-install eslint .
	@scripts/check-doc-paths

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (only what they need is built).
asan: setup
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Asan >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target unit_tests
	cd $(ASAN_DIR) && ctest -j $(JOBS) -L unit --output-on-failure

# Unit tests under ThreadSanitizer. (The integration tests drive gRPC, paho and curl, which are
# not built with it and would only show its false reports.)
tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Tsan >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_tests
	cd $(TSAN_DIR) && ctest -j $(JOBS) -L unit --output-on-failure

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

# The short run CI does after the corpus replays: every target for 25 s.
fuzz-smoke: setup
	@FUZZ_SECONDS=25 scripts/fuzz

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) build-fuzz
