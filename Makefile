# The two set-up commands of the README, plus the sanitizer run used by CI and the
# benchmarks. JOBS=N sets the build and test parallelism (default: the number of cores), and
# that of the library build inside the packaging test.
JOBS ?= $(shell nproc)

.PHONY: deps example test test-asan bench clean

deps:
	@bash scripts/install-deps.sh test

example:
	@bash scripts/install-deps.sh test
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tarvik_python_ffi
	PYTHONPATH=build/default/python python3 examples/stream.py

test:
	@bash scripts/install-deps.sh test
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ctest --preset default -j $(JOBS)

test-asan:
	@bash scripts/install-deps.sh asan
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench:
	@bash scripts/install-deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@echo "benchmarks are in build/bench/bench/"

clean:
	rm -rf build
