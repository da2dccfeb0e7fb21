# Every target installs what is missing on a fresh Debian 12 machine, configures and builds.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-sanitize
FUZZ      ?= build-fuzz
BENCH     ?= build-bench
FUZZ_SECONDS ?= 180
SMOKE_SECONDS ?= 30

.PHONY: all deps build test sanitize bench demo fuzz fuzz-smoke install clean docs

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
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

# KEYS=software (the default) or a pkcs11: URI; PIN_FILE holds the token's PIN (else asked).
KEYS ?= software
demo: build
	$(BUILD)/cli/orvane --keys '$(KEYS)' $(if $(PIN_FILE),--pin-file '$(PIN_FILE)') demo

fuzz: deps
	scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

fuzz-smoke: deps
	scripts/fuzz.sh $(FUZZ) $(SMOKE_SECONDS)

docs: deps
	docs/build-reference.sh $(BUILD)/docs

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BENCH)
