// labels: unit
// The two rules every client path and name meets before a call on an item: a name of an
// item in a folder is one component, and a final "/" or "/." names the item itself.
#include <gtest/gtest.h>

#include <string>

#include "filemanager/macfs/path_parts.h"

namespace {

using ha::macfs::isSingleName;
using ha::macfs::itemPath;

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

}  // namespace
