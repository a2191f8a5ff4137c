#!/usr/bin/env bash
# Builds the Debian package (make deb: dpkg-buildpackage, then lintian) and checks it in a
# scratch copy of this machine's root, never on the machine itself: installed with dpkg,
# its unit verified, the installed agent answering a login through the protocol test
# client, purged without a trace (the InstalledPackage case of
# tests/packaging/installed_agent_test.cpp).
# Needs root (private mount and network namespaces). Usage: scripts/check-deb.sh [JOBS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
cd "$top"

make deb JOBS="$jobs"
deb=$(ls build/deb/halvoagent_*.deb)  # the agent package (halvoagent-desktop_* aside)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target packaging_integration_tests
HA_TEST_DEB="$top/$deb" build/default/tests/packaging_integration_tests --gtest_filter='InstalledPackage.*'
