# SPDX-License-Identifier: Apache-2.0
# `make` (and build, install, package) never installs system packages: it only prints what
# is missing. `make deps` installs them, and so do `make test` and `make demo`, the two
# commands of the README, and the sanitizer, benchmark and fuzz runs. `make demo` installs
# and builds only what the demo needs (the library, the command line and the server), in a
# folder of its own, so that a first look takes minutes, not the whole test suite's build.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-sanitize
FUZZ      ?= build-fuzz
BENCH     ?= build-bench
# The Debian packages that `make package` builds, and the ABI baseline they are checked against.
PACKAGES  ?= $(BUILD)/packages
ABI       ?= abi
DEMO      ?= build-demo
FUZZ_SECONDS ?= 180
SMOKE_SECONDS ?= 30
# Extra CMake settings, for example CMAKE_ARGS=-DORVANE_WERROR=ON (CI), or BUILD_SHARED_LIBS.
CMAKE_ARGS ?=
# The sanitizer build uses clang, so the tests are built by both compilers; SANITIZE_CXX=g++
# gives gcc's sanitizers instead.
SANITIZE_CC  ?= clang
SANITIZE_CXX ?= clang++

.PHONY: all deps check-deps build test sanitize bench demo fuzz fuzz-smoke install package abi-check abi-baseline clean docs lint

all: build

# The npm packages (tools/node, pinned by its lock file) go into $(NODE); the tests and
# benchmarks of every build folder find them there.
NODE      ?= build/node

deps:
	@scripts/install-deps.sh
	@scripts/install-node-deps.sh $(NODE)

check-deps:
	@scripts/install-deps.sh --check

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: check-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	CC=$(SANITIZE_CC) CXX=$(SANITIZE_CXX) cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
	cmake --build $(BENCH) -j $(JOBS)
	@for b in $(BENCH)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

# KEYS=software (the default) or a pkcs11: URI; PIN_FILE holds the token's PIN (else asked).
# No tests, benchmarks, test kit or reference docs: only the orvane program is built, and
# without optimisation or debug information (build type None), which halves the compile
# time; the demo's 13 steps take well under a second either way.
KEYS ?= software
demo:
	@scripts/install-deps.sh demo
	cmake -S . -B $(DEMO) -G Ninja -DCMAKE_BUILD_TYPE=None -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
	  -DORVANE_TESTING_KIT=OFF $(CMAKE_ARGS)
	cmake --build $(DEMO) -j $(JOBS) --target orvane_cli
	$(DEMO)/cli/orvane --keys '$(KEYS)' $(if $(PIN_FILE),--pin-file '$(PIN_FILE)') demo

fuzz: deps
	scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

fuzz-smoke: deps
	scripts/fuzz.sh $(FUZZ) $(SMOKE_SECONDS)

docs: deps
	docs/build-reference.sh $(BUILD)/docs

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# Debian packages in $(PACKAGES), built by dpkg-buildpackage from debian/ (a copy of the tree
# in $(BUILD)/deb, so no build file lands in the tree or beside it), then checked: lintian
# finds no error and no warning, each package holds what it should, and an outside program
# builds and runs against them unpacked.
package: check-deps
	scripts/build-packages.sh $(abspath $(PACKAGES)) $(abspath $(BUILD))/deb $(JOBS)
	lintian --fail-on error,warning $(PACKAGES)/*.changes
	tests/package_check.sh $(PACKAGES) $(CURDIR)

# The packaged libraries' ABI against the baseline in $(ABI) (docs/stability.md); builds the
# packages first when there are none. abi-baseline writes a new baseline: only with a new
# SONAME, or to take in compatible additions (abi-check prints them).
abi-check: check-deps
	@ls $(PACKAGES)/liborvane0.1_*.deb >/dev/null 2>&1 || $(MAKE) package
	scripts/abi-check.sh check $(PACKAGES) $(ABI)

abi-baseline: check-deps
	@ls $(PACKAGES)/liborvane0.1_*.deb >/dev/null 2>&1 || $(MAKE) package
	scripts/abi-check.sh baseline $(PACKAGES) $(ABI)

lint: deps
	scripts/lint.sh format
	scripts/lint.sh tidy build-tidy

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BENCH) $(DEMO) build-tidy
