#include "support/test_paths.h"

namespace ha::test::paths {

// The build gives this file alone the folders of its checkout.
const char kSourceDir[] = HA_TEST_SOURCE_DIR;
const char kTestDataDir[] = HA_TEST_TESTDATA_DIR;
const char kBinaryDir[] = HA_TEST_BINARY_DIR;

std::string builtProgram(const char* pathInBuild) { return std::string(kBinaryDir) + "/" + pathInBuild; }

}  // namespace ha::test::paths
