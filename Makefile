# `make` (and build, install, package) never installs system packages: it only prints what
# is missing. `make deps` installs them, and so do `make test` and `make demo`, the two
# commands of the README, and the sanitizer, benchmark and fuzz runs.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-sanitize
FUZZ      ?= build-fuzz
BENCH     ?= build-bench
FUZZ_SECONDS ?= 180
SMOKE_SECONDS ?= 30

.PHONY: all deps check-deps build test sanitize bench demo fuzz fuzz-smoke install package clean

all: build

deps:
	@scripts/install-deps.sh

check-deps:
	@scripts/install-deps.sh --check

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: check-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
	cmake --build $(BENCH) -j $(JOBS)
	@for b in $(BENCH)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

demo: deps
	$(MAKE) build
	$(BUILD)/cli/orvane demo

fuzz: deps
	scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

fuzz-smoke: deps
	scripts/fuzz.sh $(FUZZ) $(SMOKE_SECONDS)

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# Debian packages (library, development, command line, server) in $(BUILD)/packages.
package: build
	cd $(BUILD) && cpack

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BENCH)
