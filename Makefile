# Project commands. Each one sets up what it needs on a fresh machine (Debian packages, and
# virtual environments under build/) before it runs.
.PHONY: test test-cpp test-cpython test-pypy test-matrix wheels bench fuzz coverage fresh clean

test:
	@tools/test.sh

test-cpp:
	@tools/test.sh cpp

test-cpython:
	@tools/test.sh cpython

test-pypy:
	@tools/test.sh pypy

test-matrix:
	@tools/test.sh matrix

wheels:
	@tools/wheels.sh

bench:
	@tools/bench.sh

fuzz:
	@tools/fuzz.sh

coverage:
	@tools/coverage.sh

fresh:
	@tools/fresh.sh

clean:
	rm -rf build dist
