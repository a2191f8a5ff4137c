# make test: install what is missing, build, run every suite.  make run: start the agent
# in the foreground on a development root (./.run/).
JOBS ?= $(shell nproc)
export CTEST_PARALLEL_LEVEL := $(JOBS)

.PHONY: test run setup build test-default test-asan test-tsan test-fuzz clean

setup:
	@./scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

test-default: build
	ctest --preset default -j $(JOBS)

test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

test-fuzz: setup
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} ./scripts/fuzz-short.sh

# The default suite runs last so that its summary closes the output.
test: test-asan test-tsan test-fuzz test-default

run: build
	@./scripts/run-dev.sh

clean:
	rm -rf build
