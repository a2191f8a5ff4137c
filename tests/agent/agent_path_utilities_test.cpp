// labels: integration
// The path utilities over TCP against the agent binary on a loop-mounted ext4 volume:
// locking, normalising and resolving paths, free names and temporary items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "file_command_calls.h"

namespace {

using ha::Value;

struct PathUtilitiesOverTheWire : ha::test::FileCommandsOnExt4 {
  static Value yes(bool b) { return Value::boolean(b); }
  // The reply's name and seed as text (a property list keeps a number's value, not its C type).
  static std::string nameAndSeed(const std::pair<Value, int32_t>& reply) {
    const Value* name = reply.first.find("0");
    const Value* seed = reply.first.find("1");
    return (name ? name->stringValue() : "absent") + " " + (seed ? std::to_string(seed->longLongValue()) : "absent") +
           " code " + std::to_string(reply.second);
  }
};

TEST_F(PathUtilitiesOverTheWire, LockingTogglesTheItemsFlagOnce) {
  EXPECT_EQ(ask(1052, Value(path("file"))), std::make_pair(yes(true), 0));
  EXPECT_EQ(ask(1052, Value(path("file"))), std::make_pair(yes(false), 0));  // already locked
  EXPECT_EQ(::unlink(path("file").c_str()), -1);                             // the kernel keeps it
  EXPECT_EQ(ask(1051, Value(path("file"))), std::make_pair(yes(true), 0));
  EXPECT_EQ(ask(1051, Value(path("missing"))), std::make_pair(yes(false), ha::kDarwinENOENT));
}

TEST_F(PathUtilitiesOverTheWire, PathsAreNormalisedResolvedAndMade) {
  EXPECT_EQ(ask(1053, Value("//a/./b/../c/")), std::make_pair(Value("/a/c"), 0));
  EXPECT_EQ(ask(1054, Value(path("link"))), std::make_pair(Value(path("file")), 0));
  ASSERT_EQ(::symlink("folder", path("to-folder").c_str()), 0);
  EXPECT_EQ(ask(1055, Value(path("to-folder/made"))), std::make_pair(Value(path("folder/made")), 0));
  struct stat st {};
  ASSERT_EQ(::lstat(path("folder/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST_F(PathUtilitiesOverTheWire, FreeNamesComeWithTheirSuffixSeed) {
  const Value volume(this->volume->mountPoint().string());
  const Value zero(int32_t(0));
  EXPECT_EQ(nameAndSeed(ask(1056, args({Value("file"), volume, zero, yes(true), zero}))), "file_v001 1 code 0");
  EXPECT_EQ(nameAndSeed(ask(1056, args({Value("free"), volume, zero, yes(true), zero}))), "free 0 code 0");
  // A folder already there is reused; a file is not.
  EXPECT_EQ(nameAndSeed(ask(1057, args({Value("folder"), volume, zero, zero}))), "folder 0 code 0");
  EXPECT_EQ(nameAndSeed(ask(1057, args({Value("file"), volume, zero, zero}))), "file_v001 1 code 0");
}

TEST_F(PathUtilitiesOverTheWire, TemporaryItemsAreTheAgentsOwn) {
  auto [folder, folderCode] = ask(10571, Value());
  ASSERT_TRUE(folder.isString());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.stringValue().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // After another code: the invisible file's hidden flag, asked for where nothing exists,
  // answers 2, and that is the last error.
  ask(1008, Value(int32_t(-77)));
  auto [file, fileCode] = ask(10574, Value());
  ASSERT_TRUE(file.isString());
  EXPECT_EQ(::access(file.stringValue().c_str(), F_OK), -1);  // a free name: nothing made
  EXPECT_EQ(fileCode, 2);
  EXPECT_EQ(ask(1009, Value()).first.intValue(), 2);
}

}  // namespace
