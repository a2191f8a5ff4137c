// labels: unit
// The two rules every client path and name meets before a call on an item: a name of an
// item in a folder is one component, and a final "/" or "/." names the item itself.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "filemanager/macfs/path_parts.h"

namespace {

using ha::macfs::isSingleName;
using ha::macfs::itemPath;
using ha::macfs::pathAt;

TEST(ItemNames, OnlyOneComponentIsANameInAFolder) {
  for (const char* name : {"a", "a b", ".hidden", "...", "a:b", "a\\b", "-r"}) EXPECT_TRUE(isSingleName(name)) << name;
  for (const char* name : {"", ".", "..", "/", "a/", "/a", "../a", "a/b", "a/.."}) {
    EXPECT_FALSE(isSingleName(name)) << name;
  }
  EXPECT_FALSE(isSingleName(std::string("a\0b", 3)));
}

TEST(ItemNames, AFinalSlashOrDotNamesTheItemItself) {
  const struct {
    const char* path;
    const char* item;
  } cases[] = {
      {"u/L/", "u/L"},         {"u/L/.", "u/L"},       {"u/L//", "u/L"},
      {"u/L/./", "u/L"},       {"u/L/./.", "u/L"},     {"/a/b", "/a/b"},
      {"/", "/"},              {"/.", "/"},            {"//", "/"},
      {".", "."},              {"./", "."},            {"u/L/..", "u/L/.."},
      {"u/.x", "u/.x"},        {"u/x.", "u/x."},       {"/proc/self/fd/7/.", "/proc/self/fd/7/."},
      {"/proc/self/fd/7/", "/proc/self/fd/7"},         {"/proc/self/fd/7/L/.", "/proc/self/fd/7/L"},
  };
  for (const auto& c : cases) EXPECT_EQ(itemPath(c.path), c.item) << c.path;
}

// A held folder's entry path is read relative to the folder's descriptor, exactly where /proc
// would give that descriptor's folder: anything else stays a path of its own.
TEST(ItemNames, AHeldFolderEntryPathIsItsDescriptorAndTheRest) {
  const struct {
    const char* path;
    int dirfd;
    const char* name;
  } cases[] = {
      {"/proc/self/fd/7/a", 7, "a"},
      {"/proc/self/fd/12/a/b", 12, "a/b"},
      {"/proc/self/fd/0/.", 0, "."},
      {"/proc/self/fd/7/a/", 7, "a/"},
      {"/proc/self/fd/7", AT_FDCWD, "/proc/self/fd/7"},              // the descriptor's own link
      {"/proc/self/fd/7/", AT_FDCWD, "/proc/self/fd/7/"},            // no rest
      {"/proc/self/fd/7//a", AT_FDCWD, "/proc/self/fd/7//a"},        // a rest that is no relative path
      {"/proc/self/fd/07/a", AT_FDCWD, "/proc/self/fd/07/a"},        // /proc names no descriptor so
      {"/proc/self/fd/-1/a", AT_FDCWD, "/proc/self/fd/-1/a"},        // a folder that could not be held
      {"/proc/self/fd/x/a", AT_FDCWD, "/proc/self/fd/x/a"},
      {"/proc/self/fd/1234567890/a", AT_FDCWD, "/proc/self/fd/1234567890/a"},
      {"/proc/thread-self/fd/7/a", AT_FDCWD, "/proc/thread-self/fd/7/a"},
      {"/proc/self/fdx/7/a", AT_FDCWD, "/proc/self/fdx/7/a"},
      {"proc/self/fd/7/a", AT_FDCWD, "proc/self/fd/7/a"},
      {"/a/b", AT_FDCWD, "/a/b"},
      {"", AT_FDCWD, ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    const auto at = pathAt(path);
    EXPECT_EQ(at.dirfd, c.dirfd) << c.path;
    EXPECT_STREQ(at.name, c.name) << c.path;
  }
}

}  // namespace
