# Thin wrapper: make run | make test | make bench | make fuzz
JOBS ?= $(shell nproc)
BUILD_RUN := build/release
BUILD_TEST := build/test
BUILD_BENCH := build/bench
CMAKE_GEN := -G Ninja

.PHONY: run test bench fuzz bootstrap bootstrap-test bootstrap-bench bootstrap-fuzz clean

bootstrap:
	@scripts/bootstrap

# Test-only packages (browser, Xvfb, GoogleTest …) come with `make test`.
bootstrap-test:
	@scripts/bootstrap --test

bootstrap-bench:
	@scripts/bootstrap --bench

bootstrap-fuzz:
	@scripts/bootstrap --fuzz

run: bootstrap
	cmake -S . -B $(BUILD_RUN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF
	cmake --build $(BUILD_RUN) -j $(JOBS) --target tavro-qenta
	$(BUILD_RUN)/tavro-qenta

# The test build compiles the benches too and starts each once, so a
# change that breaks one fails here and not in a later `make bench`.
test: bootstrap-test
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON -DTQ_TESTS=ON -DTQ_BENCH=ON -DTQ_WERROR=ON -DTQ_UNITY=ON -DTQ_LINE_TABLES=ON
	@start=$$(date +%s); cmake --build $(BUILD_TEST) -j $(JOBS) && echo "build: $$(( $$(date +%s) - start )) s"
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)
	TQ_HEADLESS_PATH=$(BUILD_TEST)/tavro-headless node --test tests/page/

# BENCHES=a,b runs only bench/a_bench.cpp and bench/b_bench.cpp (names without
# "_bench"); BENCH_ARGS goes to each, e.g. --benchmark_filter=Flood.
BENCHES ?=
BENCH_ARGS ?=
BENCH_BINS = $(if $(BENCHES),$(foreach n,$(subst $(comma), ,$(BENCHES)),$(BUILD_BENCH)/bench_$(n)_bench),$(BUILD_BENCH)/bench_*)
comma := ,

bench: bootstrap-bench
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF -DTQ_BENCH=ON -DTQ_UNITY=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS) $(if $(BENCHES),--target $(notdir $(BENCH_BINS)))
	@for b in $(BENCH_BINS); do echo "== $$b"; \
	  if [ "$$(basename $$b)" = bench_shell_start_bench ] && [ -z "$$DISPLAY" ]; then \
	    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- $$b --benchmark_min_time=0.2 $(BENCH_ARGS); \
	  else $$b --benchmark_min_time=0.2 $(BENCH_ARGS); fi; done

# libFuzzer needs clang; the newest one installed is used (std::expected
# needs clang 16 or later with this standard library).
FUZZ_CXX ?= $(or $(lastword $(sort $(wildcard /usr/bin/clang++-1[6-9] /usr/bin/clang++-[2-9][0-9]))),clang++)
FUZZ_CC ?= $(subst clang++,clang,$(FUZZ_CXX))
BUILD_FUZZ := build/fuzz
FUZZ_SECONDS ?= 60

fuzz: bootstrap-fuzz
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_TESTS=OFF -DTQ_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	@for f in $(BUILD_FUZZ)/*_fuzz; do n=$$(basename $$f _fuzz); echo "== $$n"; \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) $(BUILD_FUZZ)/corpus/$$n fuzz/corpus/$$n || exit 1; done

clean:
	rm -rf build
