// The main of every test program. A program holds the test files of one folder that carry
// the same labels; --ha_test_file=FOLDER/NAME_test.cpp runs the tests of that file alone,
// so that the sanitizer suites still run each file in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// A GoogleTest filter naming every test defined in `file`; empty when there is none.
std::string filterForFile(std::string_view file) {
  const std::string suffix = "/" + std::string(file);
  std::string filter;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const auto* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t) {
      const auto* info = suite->GetTestInfo(t);
      const std::string_view path = info->file();
      if (path != file && !path.ends_with(suffix)) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(suite->name()) + "." + info->name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  constexpr std::string_view kFileFlag = "--ha_test_file=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFileFlag)) continue;
    const std::string_view file = arg.substr(kFileFlag.size());
    const std::string filter = filterForFile(file);
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no tests of %.*s in this program\n", argv[0], int(file.size()), file.data());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
