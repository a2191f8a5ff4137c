# make test: install what is missing, build, run every suite.  make run: start the agent
# in the foreground on a development root (./.run/).  make deb: the Debian package, in build/deb/.
JOBS ?= $(shell nproc)
export CTEST_PARALLEL_LEVEL := $(JOBS)
# The default suite mostly waits (agents starting, sessions timing out, routers answering),
# so on small machines it runs more tests at once than there are cores.
TEST_JOBS ?= $(shell j=$(JOBS); [ $$j -lt 4 ] && j=4; echo $$j)

.PHONY: test run setup build build-default build-asan build-tsan build-fuzz \
  test-default test-asan test-tsan test-fuzz fuzz bench clean deb check-install

setup:
	@./scripts/setup.sh

# The build-* targets build what the test-* targets run (bench/build_cost.sh times them).
build: build-default
build-default: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

test-default: build-default
	ctest --preset default -j $(TEST_JOBS)

# The sanitizer presets build only the test programs of their labels (and the
# libraries they link): their build presets name the target ha_tests.
build-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

build-tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

# The fuzz targets of make test live in the ASan tree (clang-14), on the libraries its
# parser tests use; after test-asan only the targets themselves are left to build.
build-fuzz: setup
	FUZZ_BUILD_JOBS=$(JOBS) ./scripts/fuzz-short.sh --build-only

# One CPU budget for all fuzz targets together (FUZZ_TOTAL_SECONDS, default 35 a job).
test-fuzz: setup
	FUZZ_JOBS=$(JOBS) ./scripts/fuzz-short.sh

# A long fuzzing run: every target (or those in FUZZ_TARGETS) for FUZZ_SECONDS each,
# FUZZ_JOBS at a time (default: all side by side); FUZZ_KEEP=1 merges the inputs that
# reached new coverage into fuzz/corpus/<target>/. Its targets are optimised (-O2, the fuzz
# preset, a tree of their own), so a long run tries several times more inputs.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?=
FUZZ_KEEP ?= 0
FUZZ_TARGETS ?=
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_KEEP=$(FUZZ_KEEP) FUZZ_BUILD_JOBS=$(JOBS) \
	  ./scripts/fuzz-run.sh $(FUZZ_TARGETS)

bench: build-default
	cmake --build --preset default -j $(JOBS) --target ha_benches

# The default suite runs last so that its summary closes the output.
test: test-asan test-tsan test-fuzz test-default

# Only the programs run-dev.sh starts, so that a first run does not wait for the tests.
run:
	@./scripts/setup.sh --programs
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target HalvoAgentRemote halvoagent-store-login
	@./scripts/run-dev.sh

# Builds with dpkg-buildpackage -b -us -uc from a copy of the checkout, then runs lintian.
# Installs only what building and checking the packages needs: scripts/packages-deb.txt and
# the Build-Depends of debian/control.
deb:
	@./scripts/setup.sh --build-depends scripts/packages-deb.txt
	./scripts/build-deb.sh $(JOBS)
	lintian --info build/deb/*.changes

# Both packages installed in a scratch copy of this machine's root without systemd, and the
# README's commands for such a machine run there as written (needs root).
check-install: deb
	./scripts/check-install.sh

clean:
	rm -rf build
