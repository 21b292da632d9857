# The two set-up commands of the README, plus the sanitizer run used by CI.
JOBS ?= $(shell nproc)

.PHONY: deps example test test-asan bench clean

deps:
	@bash scripts/install-deps.sh

example: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tarvik_python_ffi
	PYTHONPATH=build/default/python python3 examples/stream.py

test: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@echo "benchmarks are in build/bench/bench/"

clean:
	rm -rf build
