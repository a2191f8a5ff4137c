#pragma once
// Where the tests find the source tree, its fixtures and the build tree. The folders are
// compiled into one object of the support library (test_paths.cpp), not into each test
// file, so that no test file's compilation names the folder of its checkout and another
// checkout (a fresh clone elsewhere) finds it in the compiler cache.
#include <string>

namespace ha::test::paths {

extern const char kSourceDir[];
extern const char kTestDataDir[];  // tests/fixtures
extern const char kBinaryDir[];

// A program of this build from its path below the build folder (the build gives the tests
// the programs they run so: tests/CMakeLists.txt, ha_test_file_needs).
std::string builtProgram(const char* pathInBuild);

}  // namespace ha::test::paths

#define HA_SOURCE_DIR ::ha::test::paths::kSourceDir
#define HA_TESTDATA_DIR ::ha::test::paths::kTestDataDir
#define HA_BINARY_DIR ::ha::test::paths::kBinaryDir
