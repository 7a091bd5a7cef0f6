# Thin wrapper: make run | make test | make bench | make fuzz
JOBS ?= $(shell nproc)
BUILD_RUN := build/release
BUILD_TEST := build/test
BUILD_BENCH := build/bench
CMAKE_GEN := -G Ninja

.PHONY: run test bench fuzz bootstrap clean

bootstrap:
	@scripts/bootstrap

run: bootstrap
	cmake -S . -B $(BUILD_RUN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF
	cmake --build $(BUILD_RUN) -j $(JOBS) --target tavro-qenta
	$(BUILD_RUN)/tavro-qenta

test: bootstrap
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON -DTQ_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

bench: bootstrap
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF -DTQ_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

clean:
	rm -rf build
