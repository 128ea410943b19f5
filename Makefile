# The two entry points of the README: `make demo` and `make test`. Each one
# installs what it needs, builds, then runs. `make sanitize` and `make tsan`
# do the same for the sanitizer builds, each in a build folder of its own.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# ccache, where installed, keeps the three build folders' rebuilds short,
# in any clone: paths under this folder are hashed relative to it. The test
# tree's compiles use a precompiled header the build makes anew, which
# ccache serves only with these sloppinesses (its manual's advice for one).
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build test demo bench clean sanitize sanitize-noengine tsan

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD_DIR)

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	bash scripts/run-benchmarks.sh $(BUILD_DIR)

# The address and undefined-behaviour sanitizers over the engine, the addons
# and every test, with leak detection.
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVAN_SANITIZE=address,undefined $(LAUNCHER)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	bash scripts/run-sanitized-tests.sh $(SANITIZE_DIR) address

# The same build over the tests that start no real-time engine: minutes, not
# an hour (what CI runs).
sanitize-noengine: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVAN_SANITIZE=address,undefined $(LAUNCHER)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target noengine-tests
	bash scripts/run-sanitized-tests.sh $(SANITIZE_DIR) address -L noengine

# The thread sanitizer over the tests of the threaded components.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVAN_SANITIZE=thread $(LAUNCHER)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded-tests
	bash scripts/run-sanitized-tests.sh $(TSAN_DIR) thread

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
