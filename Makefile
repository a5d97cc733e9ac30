# Thin wrapper around CMake. `make test` and `make run` first install any Debian
# package that is missing, so both work on a fresh Debian 12 machine.

BUILD   ?= build
JOBS    ?= $(shell nproc)
# Most tests wait on lines and time-outs rather than the CPU: twice as many at
# once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# ccache, where installed, keeps rebuilds of other checkouts and build folders short.
CCACHE  := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test run serve clean test-asan test-tsan package web-screenshots

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(CCACHE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# build/q418-file-manager_<version>_<arch>.deb
package: build
	@cd $(BUILD) && cpack -G DEB

run: build
	@scripts/run-demo.sh $(BUILD)

# The shop-floor service against three simulated machines, on 127.0.0.1:8418.
serve: build
	@scripts/serve-demo.sh $(BUILD)

# docs/web-*.png: the shop page's views at 1280x800 and 390x844, taken by its
# browser test (which fails on text cut off or overflowing its box).
web-screenshots: build
	@/usr/bin/python3 tests/web/page_test.py --q418d $(BUILD)/service/api/q418d --sim $(BUILD)/sim/q418sim --screenshots docs

# The sanitizer builds serve the tests alone: every target compiles a few
# files at a time as one unit, which halves their build time.
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DQ418_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON

test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="$(SANITIZER_FLAGS) -DQ418_SANITIZE=asan"

test-tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="$(SANITIZER_FLAGS) -DQ418_SANITIZE=tsan"

clean:
	rm -rf build build-asan build-tsan
