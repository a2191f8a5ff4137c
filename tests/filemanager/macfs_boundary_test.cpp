// labels: unit
// The layout of the file side: only filemanager/macfs/ calls the Linux functions that
// reach an item's metadata (statx, the *xattr calls, file handles, libacl, the inode-flag
// ioctls, openat2). Everything else works through the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

const std::regex kMetadataCall(
    R"(\bstatx\s*\(|\b[lf]?(get|set|list|remove)xattr\s*\(|\bname_to_handle_at\b|\bopen_by_handle_at\b)"
    R"(|\bacl_[a-z_]+\s*\(|<sys/acl\.h>|<acl/libacl\.h>|\bFS_IOC_(GET|SET)FLAGS\b|\bFS_IOC_FS(GET|SET)XATTR\b)"
    R"(|\bopenat2\b|\bSYS_openat2\b)");

// Every match of the pattern holds one of these words: lines without any skip the regex,
// which unoptimised costs seconds over the whole tree.
bool mayCallMetadata(const std::string& code) {
  static const std::vector<std::string> kWords = {"statx", "xattr", "handle_at", "acl", "FS_IOC", "openat2"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](const std::string& w) { return code.find(w) != std::string::npos; });
}

// "file:line: text" of each line of code (comments left out) that makes such a call.
std::vector<std::string> metadataCalls(const fs::path& file) {
  std::vector<std::string> found;
  std::ifstream in(file);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string code = line.substr(0, line.find("//"));
    if (mayCallMetadata(code) && std::regex_search(code, kMetadataCall))
      found.push_back(file.string() + ":" + std::to_string(number) + ": " + line);
  }
  return found;
}

bool isSource(const fs::path& p) {
  static const std::vector<std::string> kExtensions = {".cpp", ".h", ".c", ".hpp", ".cc"};
  return std::find(kExtensions.begin(), kExtensions.end(), p.extension().string()) != kExtensions.end();
}

TEST(FileSideLayout, OnlyTheMacMetadataLayerCallsTheLinuxMetadataFunctions) {
  const fs::path src = fs::path(HA_SOURCE_DIR) / "src";
  const fs::path boundary = src / "filemanager" / "macfs";
  std::vector<std::string> outside;
  size_t inside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    auto calls = metadataCalls(entry.path());
    const auto relative = entry.path().lexically_relative(boundary);
    if (!relative.empty() && *relative.begin() != "..")
      inside += calls.size();
    else
      outside.insert(outside.end(), calls.begin(), calls.end());
  }
  EXPECT_TRUE(outside.empty()) << "outside filemanager/macfs/:\n"
                               << [&] {
                                    std::string all;
                                    for (const auto& c : outside) all += c + "\n";
                                    return all;
                                  }();
  // The search sees the calls where they belong (so it would see them elsewhere too).
  EXPECT_GT(inside, 0u);
}

}  // namespace
