// labels: integration
// Client paths into the agent's own entry of /proc, over TCP against the agent binary: the
// agent holds folders open for its sessions (a folder iterator here), and its descriptors'
// links in /proc/self/fd would lead any session into another's held folder. Every spelling of
// that entry is refused with -50 before anything runs; other paths answer as before. The path
// copy (1175), the copy and the move by path with comments (1058, 1059), in the foreground and
// as background tasks, and the folder creation with collected information (132091) make the
// check as they hold their folders: a user who swaps their own folder for a link to the
// agent's entry between a check and a look-up finds no second look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "file_command_calls.h"
#include "support/swap_race.h"
#include "support/tree_snapshot.h"
#include "support/wait_until.h"

namespace {

using ha::Value;

constexpr uint32_t kFileExists = 1020, kPathToRef = 1118, kOpenIterator = 1126, kCopyAtPath = 1175;
constexpr uint32_t kCommandStatus = 1000, kDisposeCommand = 1002, kCopyAtPathInTheBackground = 11751;
constexpr uint32_t kCopyPath = 1058, kMovePath = 1059, kCopyPathInTheBackground = 10581,
                   kMovePathInTheBackground = 10591;
constexpr uint32_t kCreateFolderCollecting = 132091;
constexpr uint32_t kCollectNothing = 0x1F000000;  // as a mirror asks: the code alone matters
constexpr int32_t kCommandRunning = 10102;
// Both forms of the copy by path.
constexpr uint32_t kPathCopies[] = {kCopyAtPath, kCopyAtPathInTheBackground};
// The commands that hold their folders as they check their paths, each with its name in the
// race's test names.
const std::pair<uint32_t, const char*> kCommandsHoldingTheirFolders[] = {
    {kCopyAtPath, "CopyInTheForeground"}, {kCopyAtPathInTheBackground, "CopyInTheBackground"},
    {kCopyPath, "CommentedCopy"},         {kCopyPathInTheBackground, "CommentedCopyInTheBackground"},
    {kMovePath, "CommentedMove"},         {kMovePathInTheBackground, "CommentedMoveInTheBackground"},
    {kCreateFolderCollecting, "FolderCreation"}};
constexpr int kDescriptorsTried = 256;
constexpr int kCopiedDescriptors = 64, kRacedRounds = 6;

struct OwnProcessPaths : ha::test::FileCommandsOnExt4 {
  ha::test::ProtocolClient other;

  void populate() override {
    FileCommandsOnExt4::populate();
    // Root's folder, and the file in it the other session's iterator holds the way to.
    ASSERT_EQ(::mkdir(path("private").c_str(), 0700), 0);
    std::ofstream(path("private/secret")) << "root's";
  }
  // The other session holds root's folder open through a folder iterator.
  void holdPrivateInOtherSession() {
    ASSERT_TRUE(ha::test::logIn(other, agent.port())) << agent.log();
    auto [set, converted] = ha::test::askAgent(other, kPathToRef, Value(path("private")));
    ASSERT_EQ(converted, 0);
    ASSERT_NE(set.find("1"), nullptr);
    ASSERT_EQ(ha::test::askAgent(other, kOpenIterator, *set.find("1")).second, 0);
  }
  // The other session holds root's folder, and the user's link "mine" leads to /proc/self.
  void holdPrivateWithALinkToTheAgentsEntry() {
    ASSERT_NO_FATAL_FAILURE(holdPrivateInOtherSession());
    ASSERT_EQ(::symlink("/proc/self", path("mine").c_str()), 0);
  }
  // The spellings of the agent's descriptors' folder a refused path starts with.
  std::vector<std::string> spellingsOfTheAgentsDescriptors() {
    const std::string pid = std::to_string(agent.process->pid());
    return {"/proc/self/fd/",    "/proc/thread-self/fd/", "/proc/" + pid + "/fd/",
            "//proc/./self/fd/", path("mine") + "/fd/",   "/proc/self/task/../fd/"};
  }
  // The reply of a copy by path (`command`: either form); of a background copy that was
  // started, once it has ended, its code in "8" as the foreground copy answers it.
  std::pair<Value, int32_t> copyAtPath(uint32_t command, const std::string& source, const std::string& folder,
                                       const std::string& name) {
    auto reply = ask(command, args({Value(source), Value(folder), Value(name), Value::dictionary()}));
    const Value* status = reply.first.isDictionary() ? reply.first.find("8") : nullptr;
    if (!status || status->intValue() != kCommandRunning) return reply;
    const Value id = *reply.first.find("A");
    int32_t ended = kCommandRunning;
    auto ends = [&] { return (ended = ask(kCommandStatus, id).first.intValue()) != kCommandRunning; };
    EXPECT_TRUE(ha::test::waitUntil(ends, 120));
    ask(kDisposeCommand, id);
    reply.first.set("8", Value(ended));
    return reply;
  }
  // The reply of a copy or move by path with comments (`command`: either form of either); of
  // a background one that was started, once it has ended, its code as the foreground one
  // answers it (a negative ID ended with 0 and is gone).
  std::pair<Value, int32_t> withComments(uint32_t command, const std::string& from, const std::string& to) {
    auto reply = ask(command, args({Value(from), Value(to), Value::boolean(true)}));
    const bool inTheBackground = command == kCopyPathInTheBackground || command == kMovePathInTheBackground;
    if (!inTheBackground || !reply.first.isNumber()) return reply;
    if (reply.first.longLongValue() < 0) return {Value(0), reply.second};
    int32_t ended = kCommandRunning;
    auto ends = [&] { return (ended = ask(kCommandStatus, reply.first).first.intValue()) != kCommandRunning; };
    EXPECT_TRUE(ha::test::waitUntil(ends, 120));
    ask(kDisposeCommand, reply.first);
    return {Value(ended), reply.second};
  }
  // The folder `name` made in `folder` (132091) with `auxData`: the reply's set.
  std::pair<Value, int32_t> createFolder(const std::string& folder, const std::string& name,
                                         uint32_t auxData = kCollectNothing) {
    return ask(kCreateFolderCollecting,
               args({Value(name), Value(folder), Value(ha::Bytes(148)), Value::integer(0, ha::NumType::Int),
                     Value::integer(int32_t(auxData), ha::NumType::Int)}));
  }
  // `command` (kCommandsHoldingTheirFolders) making the item `name` in `folder`: a copy of
  // "file", a move of a new file of root's, or a new folder (its code as the result).
  std::pair<Value, int32_t> makeIn(uint32_t command, const std::string& folder, const std::string& name) {
    if (command == kCreateFolderCollecting) {
      auto [set, code] = createFolder(folder, name);
      const Value* made = set.isDictionary() ? set.find("0") : nullptr;
      return {made ? *made : Value(), code};
    }
    if (command == kCopyAtPath || command == kCopyAtPathInTheBackground)
      return copyAtPath(command, path("file"), folder, name);
    std::string from = path("file");
    if (command == kMovePath || command == kMovePathInTheBackground) {
      from = path("moved-" + std::to_string(++movesMade));
      std::ofstream(from) << "moved";
    }
    return withComments(command, from, folder + "/" + name);
  }
  int movesMade = 0;
  // Whether the command made its item.
  static bool copied(const std::pair<Value, int32_t>& reply) {
    const Value* status = reply.first.isDictionary() ? reply.first.find("8") : &reply.first;
    return reply.second == 0 && status && status->isNumber() && status->intValue() == 0;
  }
};

TEST_F(OwnProcessPaths, NoSpellingOfTheAgentsOwnProcReachesAnotherSessionsHeldFolder) {
  holdPrivateInOtherSession();

  // A link of the user's own to the agent's entry.
  ASSERT_EQ(::symlink("/proc/self", path("mine").c_str()), 0);
  const std::string pid = std::to_string(agent.process->pid());
  const std::vector<std::string> spellings{"/proc/self/fd/", "/proc/thread-self/fd/", "/proc/" + pid + "/fd/",
                                           "//proc/./self/fd/", "/proc/../proc/self/fd/", path("mine") + "/fd/"};
  for (const std::string& prefix : spellings) {
    SCOPED_TRACE(prefix);
    int refused = 0;
    for (int n = 0; n < kDescriptorsTried; ++n) {
      auto [exists, code] = ask(kFileExists, Value(prefix + std::to_string(n) + "/secret"));
      EXPECT_FALSE(exists.boolValue()) << "descriptor " << n << " led to root's file";
      refused += code == ha::kParamErr;
    }
    EXPECT_EQ(refused, kDescriptorsTried);
  }
  // The entry itself and its descriptors' folder are refused too; other paths answer as before.
  for (const std::string& named : std::vector<std::string>{"/proc/self", "/proc/self/fd", "/proc/" + pid + "/environ"})
    EXPECT_EQ(ask(kFileExists, Value(named)).second, ha::kParamErr) << named;
  auto [exists, code] = ask(kFileExists, Value(path("private/secret")));
  EXPECT_TRUE(exists.boolValue());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ask(kFileExists, Value(std::string("/proc/1"))).first.boolValue());
}

// The copy's source and destination folder, each spelled into the agent's entry: refused with
// -50 and no result, as the dispatcher refuses any other command's such path, by either form
// of the copy; nothing of root's folder is read or written. Copies by other paths answer as
// before.
TEST_F(OwnProcessPaths, TheCopyRefusesEverySpellingOfTheAgentsOwnProcInEitherPath) {
  ASSERT_NO_FATAL_FAILURE(holdPrivateWithALinkToTheAgentsEntry());
  const std::string pid = std::to_string(agent.process->pid());
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));
  const std::vector<std::string> prefixes = spellingsOfTheAgentsDescriptors();
  for (const uint32_t command : kPathCopies) {
    SCOPED_TRACE(command);
    const std::string copy = "copy" + std::to_string(command);
    for (const std::string& prefix : prefixes) {
      SCOPED_TRACE(prefix);
      for (int n = 0; n < kCopiedDescriptors; ++n) {
        const std::string held = prefix + std::to_string(n);
        for (const auto& [source, folder] : std::vector<std::pair<std::string, std::string>>{
                 {held + "/secret", path("folder")}, {path("file"), held}, {held + "/missing/x", path("folder")}}) {
          auto [result, code] = copyAtPath(command, source, folder, copy);
          EXPECT_EQ(code, ha::kParamErr) << source << " into " << folder;
          EXPECT_TRUE(result.isNull()) << source << " into " << folder << ": " << result.describe();
        }
      }
    }
    // The entry itself as the item copied or the folder copied into (the user's link to it too:
    // as the item copied, the link itself is what is copied).
    for (const std::string& named : std::vector<std::string>{"/proc/self", "/proc/" + pid, "/proc/self/environ"})
      EXPECT_EQ(copyAtPath(command, named, path("folder"), copy).second, ha::kParamErr) << named;
    for (const std::string& named : std::vector<std::string>{"/proc/self", "/proc/" + pid, path("mine")})
      EXPECT_EQ(copyAtPath(command, path("file"), named, copy).second, ha::kParamErr) << named;
    EXPECT_FALSE(std::filesystem::exists(path("folder/" + copy)));
    EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");
    // A copy whose paths stay clear of it is made, and a missing folder answers as before.
    EXPECT_TRUE(copied(copyAtPath(command, path("file"), path("folder"), copy)));
    EXPECT_TRUE(std::filesystem::exists(path("folder/" + copy)));
    auto [missing, code] = copyAtPath(command, path("file"), path("nowhere"), copy);
    EXPECT_FALSE(missing.isNull());
    ASSERT_TRUE(missing.isDictionary() && missing.find("8")) << missing.describe();
    EXPECT_NE(missing.find("8")->intValue(), 0);
    EXPECT_NE(missing.find("8")->intValue(), ha::kParamErr);
  }
}

// The copy and move by path with comments, in either form: the item copied or moved, or the
// one it is to become, reached through the agent's entry by any spelling, is refused with -50
// and no result, as the dispatcher refuses any other command's such path; nothing of root's
// folder is read, moved or written. Other paths answer as before.
TEST_F(OwnProcessPaths, TheCommentedCopyAndMoveRefuseEverySpellingOfTheAgentsOwnProcInEitherPath) {
  ASSERT_NO_FATAL_FAILURE(holdPrivateWithALinkToTheAgentsEntry());
  const std::string pid = std::to_string(agent.process->pid());
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));
  const std::vector<std::string> prefixes = spellingsOfTheAgentsDescriptors();
  for (const uint32_t command : {kCopyPath, kCopyPathInTheBackground, kMovePath, kMovePathInTheBackground}) {
    SCOPED_TRACE(command);
    const std::string made = path("folder/made" + std::to_string(command));
    for (const std::string& prefix : prefixes) {
      SCOPED_TRACE(prefix);
      for (int n = 0; n < kCopiedDescriptors; ++n) {
        const std::string held = prefix + std::to_string(n);
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {held + "/secret", made}, {path("file"), held + "/x"}, {held + "/missing/x", made}}) {
          auto [result, code] = withComments(command, from, to);
          EXPECT_EQ(code, ha::kParamErr) << from << " to " << to;
          EXPECT_TRUE(result.isNull()) << from << " to " << to << ": " << result.describe();
        }
      }
    }
    // The entry itself, or an item of it, as either item.
    for (const std::string& named : std::vector<std::string>{"/proc/self", "/proc/" + pid, "/proc/self/environ"}) {
      EXPECT_EQ(withComments(command, named, made).second, ha::kParamErr) << named;
      EXPECT_EQ(withComments(command, path("file"), named).second, ha::kParamErr) << named;
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");
    // Clear paths: the item is made, and a missing folder answers its code as before.
    EXPECT_TRUE(copied(makeIn(command, path("folder"), "made" + std::to_string(command))));
    EXPECT_TRUE(std::filesystem::exists(made));
    auto [missing, code] = withComments(command, path("file"), path("nowhere/x"));
    ASSERT_TRUE(missing.isNumber()) << missing.describe();
    EXPECT_NE(missing.intValue(), 0);
    EXPECT_NE(missing.intValue(), ha::kParamErr);
  }
}

// The folder creation with collected information holds the folder it makes its folder in as
// it checks that folder's path: every spelling of the agent's descriptors' folder, the user's
// link to the entry as the folder itself included, is refused with -50 and an empty set, as
// the dispatcher refuses such a path; nothing is made in root's folder. Every other folder
// answers as before: missing, a file, the name taken, names that are no single name, and a
// folder reached through the user's link to it, where the new folder is made and collected.
TEST_F(OwnProcessPaths, TheFolderCreationRefusesTheAgentsOwnProcAndAnswersOtherFoldersAsBefore) {
  ASSERT_NO_FATAL_FAILURE(holdPrivateWithALinkToTheAgentsEntry());
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));
  std::vector<std::string> refusedFolders{"/proc/self", "/proc/self/fd", path("mine"), path("mine") + "/fd"};
  for (const std::string& prefix : spellingsOfTheAgentsDescriptors())
    for (int n = 0; n < kCopiedDescriptors; ++n) refusedFolders.push_back(prefix + std::to_string(n));
  for (const std::string& folder : refusedFolders) {
    auto [set, code] = createFolder(folder, "made");
    EXPECT_EQ(code, ha::kParamErr) << folder;
    EXPECT_TRUE(set.isDictionary() && set.dictionaryValue().empty()) << folder << ": " << set.describe();
  }
  EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");

  ASSERT_EQ(::symlink("folder", path("to-folder").c_str()), 0);
  ASSERT_EQ(::mkdir(path("folder/taken").c_str(), 0700), 0);
  const struct Case {
    std::string folder, name;
    int32_t code;
  } cases[] = {
      {path("nowhere"), "made", ha::kFileNotFoundErr},
      {path("nowhere/deeper"), "made", ha::kFileNotFoundErr},
      {path("folder"), "taken", ha::kDuplicateNameErr},
      {path("folder"), "", ha::kParamErr},
      {path("folder"), ".", ha::kParamErr},
      {path("folder"), "..", ha::kParamErr},
      {path("folder"), "a/b", ha::kParamErr},
      {path("nowhere"), "a/b", ha::kParamErr},
      {path("to-folder"), "through-link", 0},
      {path("folder") + "/", "made", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " / " + c.name);
    auto [set, code] = createFolder(c.folder, c.name, 0);
    ASSERT_TRUE(set.isDictionary() && set.find("0")) << set.describe();
    EXPECT_EQ(set.find("0")->intValue(), c.code);
    EXPECT_EQ(code, c.code);
    const Value* info = set.find("1");
    EXPECT_EQ(info && info->isDictionary(), c.code == 0) << set.describe();
    if (c.code != 0 || !info) continue;
    EXPECT_EQ(info->find("n")->stringValue(), c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(path("folder/" + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_FALSE(std::filesystem::exists(path("folder/a")));
}

// A user's own folder "s", with folders "fd/0".."fd/63" in it, swapped with their link to
// /proc/self while files are copied, moved or made into s/fd/N, by each command that holds its
// folders: the path is checked and the folder held by one look-up, so no item can pass the
// check through the folder and then land, through the link, in the folder another session
// holds (root's, which must not change).
class OwnProcessPathsRaced : public OwnProcessPaths,
                             public ::testing::WithParamInterface<std::pair<uint32_t, const char*>> {};

TEST_P(OwnProcessPathsRaced, ACopyIntoAFolderSwappedForALinkToTheAgentsProcNeverLandsInAHeldFolder) {
  holdPrivateInOtherSession();
  ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(path("u").c_str(), 0755), 0);
  for (int n = 0; n < kCopiedDescriptors; ++n) std::filesystem::create_directories(path("u/s/fd/" + std::to_string(n)));
  ASSERT_EQ(::symlink("/proc/self", path("u/l").c_str()), 0);
  ASSERT_EQ(std::system(("chown -hR 65534:65534 '" + path("u") + "'").c_str()), 0);
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));

  ha::test::SwapRace race(path("u/s"), path("u/l"));
  ASSERT_TRUE(race.started());
  int made = 0, refused = 0;
  for (int round = 0; round < kRacedRounds; ++round)
    for (int n = 0; n < kCopiedDescriptors; ++n) {
      const auto reply = makeIn(GetParam().first, path("u/s/fd/" + std::to_string(n)), "c" + std::to_string(round));
      made += copied(reply);
      refused += reply.second == ha::kParamErr;
    }
  const uint64_t swaps = race.stop();
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(race.childError(), 0);
  EXPECT_GT(made, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");
}

INSTANTIATE_TEST_SUITE_P(CommandsHoldingTheirFolders, OwnProcessPathsRaced,
                         ::testing::ValuesIn(kCommandsHoldingTheirFolders),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace
