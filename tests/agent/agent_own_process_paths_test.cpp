// labels: integration
// Client paths into the agent's own entry of /proc, over TCP against the agent binary: the
// agent holds folders open for its sessions (a folder iterator here), and its descriptors'
// links in /proc/self/fd would lead any session into another's held folder. Every spelling of
// that entry is refused with -50 before anything runs; other paths answer as before. The path
// copy (1175), the copy and the move by path with comments (1058, 1059), in the foreground and
// as background tasks, and the copy, move and rename by path (1031, 1032, 1062) make the check
// as they hold their folders: a user who swaps their own folder for a link to the agent's entry
// between a check and a look-up finds no second look-up.
// So do the links made by path (1030, 1042, 1159, 11591) and the ZIP commands (1060, 1061 and
// their other forms).
// So does the folder creation with collected information (132091).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "file_command_calls.h"
#include "item_reads.h"
#include "support/swap_race.h"
#include "support/tree_snapshot.h"
#include "support/wait_until.h"

namespace {

using ha::Value;

constexpr uint32_t kFileExists = 1020, kPathToRef = 1118, kOpenIterator = 1126, kCopyAtPath = 1175;
constexpr uint32_t kCommandStatus = 1000, kDisposeCommand = 1002, kCopyAtPathInTheBackground = 11751;
constexpr uint32_t kCopyPath = 1058, kMovePath = 1059, kCopyPathInTheBackground = 10581,
                   kMovePathInTheBackground = 10591;
constexpr uint32_t kPlainCopyPath = 1031, kPlainMovePath = 1032, kRenamePath = 1062;
// The copy, move and rename by path.
constexpr uint32_t kPlainPathCommands[] = {kPlainCopyPath, kPlainMovePath, kRenamePath};
constexpr uint32_t kCreateFolderCollecting = 132091;
constexpr uint32_t kCollectNothing = 0x1F000000;  // as a mirror asks: the code alone matters
constexpr int32_t kCommandRunning = 10102;
// The links made by path.
constexpr uint32_t kHardLink = 1030, kSymbolicLink = 1042, kHardLinkByBytes = 1159, kHardLinkByText = 11591;
constexpr uint32_t kLinksByPath[] = {kHardLink, kSymbolicLink, kHardLinkByBytes, kHardLinkByText};
// The ZIP commands: each form of the move into an archive, and of the extraction.
constexpr uint32_t kZipMove = 1060, kZipMoveInTheBackground = 10601, kZipMoveWithAttributesInTheBackground = 10602,
                   kZipMoveWithAttributes = 10603, kZipExtraction = 1061, kZipExtractionInTheBackground = 10611;
constexpr uint32_t kZipCommands[] = {kZipMove,       kZipMoveInTheBackground, kZipMoveWithAttributesInTheBackground,
                                     kZipMoveWithAttributes, kZipExtraction, kZipExtractionInTheBackground};
// Both forms of the copy by path.
constexpr uint32_t kPathCopies[] = {kCopyAtPath, kCopyAtPathInTheBackground};
// The commands that hold their folders as they check their paths, each with its name in the
// race's test names.
const std::pair<uint32_t, const char*> kCommandsHoldingTheirFolders[] = {
    {kCopyAtPath, "CopyInTheForeground"}, {kCopyAtPathInTheBackground, "CopyInTheBackground"},
    {kCopyPath, "CommentedCopy"},         {kCopyPathInTheBackground, "CommentedCopyInTheBackground"},
    {kMovePath, "CommentedMove"},         {kMovePathInTheBackground, "CommentedMoveInTheBackground"},
    // The copy, move and rename by path.
    {kPlainCopyPath, "PlainCopy"}, {kPlainMovePath, "PlainMove"}, {kRenamePath, "Rename"},
    // The links made by path: hard links by text and byte paths, and a symbolic link's own location.
    {kHardLink, "HardLink"}, {kHardLinkByBytes, "HardLinkByBytePaths"}, {kHardLinkByText, "HardLinkByTextPaths"},
    {kSymbolicLink, "SymbolicLink"},
    // The ZIP commands: a move takes the user's item "secret" of the folder into an archive of
    // root's; an extraction writes into the folder.
    {kZipMove, "ZipMove"}, {kZipMoveInTheBackground, "ZipMoveInTheBackground"},
    {kZipMoveWithAttributesInTheBackground, "ZipMoveWithAttributesInTheBackground"},
    {kZipMoveWithAttributes, "ZipMoveWithAttributes"}, {kZipExtraction, "ZipExtraction"},
    {kZipExtractionInTheBackground, "ZipExtractionInTheBackground"},
    // The folder creation with collected information.
    {kCreateFolderCollecting, "FolderCreation"}};
constexpr int kDescriptorsTried = 256;
constexpr int kCopiedDescriptors = 64, kRacedRounds = 6;
// A link is made in one call right after the check, so the window a swap must hit is short:
// the links race more rounds.
constexpr int kRacedLinkRounds = 8 * kRacedRounds;
// How many times the rounds may go on where no attempt has yet been made, or none refused.
constexpr int kMostRacedRounds = 20;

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
  // The reply of `command` (kLinksByPath) making `to` a link of `from` (a hard link of that
  // item, or a symbolic link holding that text), its result as the other commands answer
  // theirs: 0 where the link was made, else its code (no result where refused).
  std::pair<Value, int32_t> link(uint32_t command, const std::string& from, const std::string& to) {
    const bool byBytes = command == kHardLinkByBytes;
    auto reply = command == kSymbolicLink ? ask(command, args({Value(to), Value(from)}))
                                          : ask(command, args({byBytes ? ha::test::dataOf(from) : Value(from),
                                                               byBytes ? ha::test::dataOf(to) : Value(to)}));
    if (reply.first.isNull()) return reply;
    const bool made = reply.first.isBoolean() ? reply.first.boolValue() : reply.first.intValue() == 0;
    return {Value(made ? 0 : reply.second), reply.second};
  }
  static bool isLinkByPath(uint32_t command) { return std::ranges::count(kLinksByPath, command) > 0; }
  static bool isZipCommand(uint32_t command) { return std::ranges::count(kZipCommands, command) > 0; }
  static bool isZipExtraction(uint32_t command) {
    return command == kZipExtraction || command == kZipExtractionInTheBackground;
  }
  // The ask of a ZIP command: a move of the item `from` into the archive `to`, or an
  // extraction of the archive `from` into the folder `to`.
  std::pair<Value, int32_t> askZip(uint32_t command, const std::string& from, const std::string& to) {
    if (isZipExtraction(command))
      return ask(command, Value::dictionary({{"1", Value(from)}, {"2", Value(to)}, {"3", Value::boolean(false)}}));
    const Value no = Value::boolean(false);
    if (command == kZipMove || command == kZipMoveInTheBackground) return ask(command, args({Value(from), Value(to), no, no}));
    return ask(command, args({Value(from), Value(to), no, no, no}));
  }
  // An archive of root's holding the one file `member`.
  std::string zipHolding(const std::string& member) {
    const std::string archive = path("zips/" + member + ".zip");
    if (std::filesystem::exists(archive)) return archive;
    std::filesystem::create_directories(path("zips/members"));
    std::ofstream(path("zips/members/" + member)) << "archived";
    const std::string zip = "cd '" + path("zips/members") + "' && /usr/bin/zip -q '" + archive + "' '" + member + "'";
    EXPECT_EQ(std::system(zip.c_str()), 0);
    return archive;
  }
  int zipsMade = 0;
  // The reply of a copy or move by path with comments (`command`: either form of either); of
  // a background one that was started, once it has ended, its code as the foreground one
  // answers it (a negative ID ended with 0 and is gone). The copy, move and rename by path
  // (kPlainPathCommands) are asked the same way.
  std::pair<Value, int32_t> withComments(uint32_t command, const std::string& from, const std::string& to) {
    if (isLinkByPath(command)) return link(command, from, to);
    auto reply = isZipCommand(command) ? askZip(command, from, to)
                                       : ask(command, args({Value(from), Value(to), Value::boolean(true)}));
    const bool inTheBackground = command == kCopyPathInTheBackground || command == kMovePathInTheBackground ||
                                 command == kZipMoveInTheBackground || command == kZipMoveWithAttributesInTheBackground ||
                                 command == kZipExtractionInTheBackground;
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
    if (isLinkByPath(command)) return link(command, path("file"), folder + "/" + name);
    if (isZipExtraction(command)) return withComments(command, zipHolding(name), folder);
    if (isZipCommand(command)) {
      std::filesystem::create_directories(path("zips"));
      return withComments(command, folder + "/secret", path("zips/" + name + "-" + std::to_string(++zipsMade)));
    }
    if (command == kCopyAtPath || command == kCopyAtPathInTheBackground)
      return copyAtPath(command, path("file"), folder, name);
    std::string from = path("file");
    if (command == kMovePath || command == kMovePathInTheBackground || command == kPlainMovePath ||
        command == kRenamePath) {
      from = path("moved-" + std::to_string(++movesMade));
      std::ofstream(from) << "moved";
    }
    return withComments(command, from, folder + "/" + name);
  }
  int movesMade = 0;
  // The code the command answered: the reply's, else its result's (kNoCode where it has none,
  // or where it answered NO without a code).
  static constexpr int32_t kNoCode = INT32_MIN;
  static int32_t answered(const std::pair<Value, int32_t>& reply) {
    if (reply.second != 0) return reply.second;
    if (reply.first.isBoolean()) return reply.first.boolValue() ? 0 : kNoCode;
    const Value* status = reply.first.isDictionary() ? reply.first.find("8") : &reply.first;
    return status && status->isNumber() ? status->intValue() : kNoCode;
  }
  // Whether the command made its item.
  static bool copied(const std::pair<Value, int32_t>& reply) { return answered(reply) == 0; }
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

// The copy and move by path with comments, in either form, and the copy, move and rename by
// path: the item copied or moved, or the one it is to become, reached through the agent's entry
// by any spelling, is refused with -50 and no result, as the dispatcher refuses any other
// command's such path; nothing of root's folder is read, moved or written. Other paths answer
// as before.
// The links made by path are refused the same way, hard links for either item and a symbolic
// link for its location (and, as before, for content that spells the entry).
TEST_F(OwnProcessPaths, TheCommentedCopyAndMoveRefuseEverySpellingOfTheAgentsOwnProcInEitherPath) {
  ASSERT_NO_FATAL_FAILURE(holdPrivateWithALinkToTheAgentsEntry());
  const std::string pid = std::to_string(agent.process->pid());
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));
  const std::vector<std::string> prefixes = spellingsOfTheAgentsDescriptors();
  std::vector<uint32_t> commands{kCopyPath, kCopyPathInTheBackground, kMovePath, kMovePathInTheBackground,
                                 // the links made by path (a symbolic link's content is refused as text)
                                 kHardLink, kSymbolicLink, kHardLinkByBytes, kHardLinkByText};
  commands.insert(commands.end(), std::begin(kPlainPathCommands), std::end(kPlainPathCommands));
  for (const uint32_t command : commands) {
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
    // The entry itself, or an item of it, as either item; named as a folder ("X/."), the user's
    // link to it too.
    for (const std::string& named : std::vector<std::string>{"/proc/self", "/proc/" + pid, "/proc/self/environ",
                                                             "/proc/self/.", path("mine") + "/.",
                                                             path("mine") + "/./"}) {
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
    // The copy and move by path answer NO and leave the code; the others answer it.
    const int32_t answered = missing.isBoolean() ? (missing.boolValue() ? 0 : code) : missing.intValue();
    EXPECT_NE(answered, 0);
    EXPECT_NE(answered, ha::kParamErr);
  }
}

// A path that names no item in a folder ("/", ""), which the commands holding their folders
// tell apart where they hold them: each answers it as before, with a result, as an ordinary
// failure of its own (the path copy -50, or 22 for "", in its record; the commented copy 22 and
// move -50; the copy and move by path NO with 22, or 2), never as a refusal.
TEST_F(OwnProcessPaths, APathThatNamesNoItemInAFolderIsAnsweredAsBeforeNotRefused) {
  for (const std::string named : {"/", ""}) {
    SCOPED_TRACE("\"" + named + "\"");
    auto copied = copyAtPath(kCopyAtPath, named, path("folder"), "c");
    ASSERT_TRUE(copied.first.isDictionary() && copied.first.find("8")) << copied.first.describe();
    EXPECT_EQ(copied.first.find("8")->intValue(), named.empty() ? ha::kDarwinEINVAL : ha::kParamErr);
    const struct {
      uint32_t command;
      std::string from, to;
      Value answer;
      int32_t left;
    } rows[] = {
        {kCopyPath, named, path("x"), Value(ha::kDarwinEINVAL), ha::kDarwinEINVAL},
        {kCopyPath, path("file"), named, Value(ha::kDarwinEINVAL), ha::kDarwinEINVAL},
        {kMovePath, named, path("x"), Value(ha::kParamErr), ha::kParamErr},
        {kMovePath, path("file"), named, Value(ha::kParamErr), ha::kParamErr},
        // The copy, move and rename by path.
        {kPlainCopyPath, named, path("x"), Value::boolean(false), ha::kDarwinEINVAL},
        {kPlainMovePath, named, path("x"), Value::boolean(false), named.empty() ? ha::kDarwinENOENT : ha::kDarwinEINVAL},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(std::to_string(r.command) + ": " + r.from + " to " + r.to);
      const auto [answer, left] = withComments(r.command, r.from, r.to);
      ASSERT_TRUE(answer.isNumber()) << answer.describe();
      EXPECT_EQ(answer.isBoolean(), r.answer.isBoolean());
      EXPECT_EQ(answer.intValue(), r.answer.intValue());
      EXPECT_EQ(left, r.left);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(path("file")));
  EXPECT_FALSE(std::filesystem::exists(path("x")));
}

// The links made by path, whose paths stay clear of the agent's entry, answer as before now
// that they hold their folders (their refusals are rows of the test above): a missing folder,
// a name taken, a final link with and without "/", a folder where no hard link can be made.
TEST_F(OwnProcessPaths, TheLinksAnswerAsBeforeWhereTheirPathsStayClear) {
  ASSERT_EQ(::symlink("file", path("fileLink").c_str()), 0);
  for (const uint32_t command : kLinksByPath) {
    SCOPED_TRACE(command);
    const std::string made = path("folder/made" + std::to_string(command));
    EXPECT_TRUE(copied(link(command, path("file"), made)));
    EXPECT_EQ(std::filesystem::is_symlink(made), command == kSymbolicLink);
    EXPECT_EQ(link(command, path("file"), path("nowhere/x")).first.intValue(), ha::kDarwinENOENT);
    EXPECT_EQ(link(command, path("file"), made).first.intValue(), ha::kDarwinEEXIST);
    EXPECT_EQ(link(command, path("file"), path("folder")).first.intValue(), ha::kDarwinEEXIST);
    EXPECT_EQ(link(command, path("file"), "/").first.intValue(), ha::kDarwinEEXIST);
    EXPECT_EQ(link(command, path("file"), path("newLink/")).first.intValue(), ha::kDarwinENOENT);
    if (command == kSymbolicLink) continue;
    // The link itself, not the file, where the path has no final "/"; through it with one.
    EXPECT_TRUE(copied(link(command, path("fileLink"), made + "-link")));
    EXPECT_TRUE(std::filesystem::is_symlink(made + "-link"));
    EXPECT_EQ(link(command, path("fileLink/"), made + "-through").first.intValue(), ha::kDarwinENOTDIR);
    EXPECT_EQ(link(command, path("folder"), made + "-folder").first.intValue(), ha::kDarwinEPERM);
    EXPECT_EQ(link(command, path("folder/.."), made + "-up").first.intValue(), ha::kDarwinEPERM);
    EXPECT_EQ(link(command, path("nowhere/x"), path("nowhere/y")).first.intValue(), ha::kDarwinENOENT);
    EXPECT_EQ(link(command, path("nowhere/x"), path("file/y")).first.intValue(), ha::kDarwinENOENT);
  }
}

// The ZIP commands: the item moved into an archive or the archive extracted (`from`), or the
// archive made or the folder extracted into (`to`), reached through the agent's entry by any
// spelling, is refused with -50 and no result, as the dispatcher refuses any other command's
// such path; nothing of root's folder is read, moved or written. Other paths answer as before.
TEST_F(OwnProcessPaths, TheZipCommandsRefuseEverySpellingOfTheAgentsOwnProcInEitherPath) {
  ASSERT_NO_FATAL_FAILURE(holdPrivateWithALinkToTheAgentsEntry());
  const std::string pid = std::to_string(agent.process->pid()), archive = zipHolding("m");
  // An archive of root's in the folder the other session holds, and the user's links to it
  // through the agent's descriptors: a final link is followed, but never through those.
  std::filesystem::copy_file(zipHolding("roots"), path("private/roots.zip"));
  ASSERT_EQ(::mkdir(path("links").c_str(), 0755), 0);
  for (int n = 0; n < kCopiedDescriptors; ++n)
    ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(n) + "/roots.zip").c_str(),
                        path("links/" + std::to_string(n)).c_str()),
              0);
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));
  std::vector<std::string> reached{"/proc/self", "/proc/" + pid, "/proc/self/environ"};
  for (const std::string& prefix : spellingsOfTheAgentsDescriptors())
    for (int n = 0; n < kCopiedDescriptors; n += 7)
      for (const char* below : {"/secret", "", "/missing/x"}) reached.push_back(prefix + std::to_string(n) + below);
  for (const uint32_t command : kZipCommands) {
    SCOPED_TRACE(command);
    const std::string source = isZipExtraction(command) ? archive : path("file");
    for (const std::string& named : reached)
      for (const auto& [from, to] : {std::pair{named, path("folder/z")}, std::pair{source, named}}) {
        auto [result, code] = withComments(command, from, to);
        EXPECT_EQ(code, ha::kParamErr) << from << " to " << to;
        EXPECT_TRUE(result.isNull()) << from << " to " << to << ": " << result.describe();
      }
    for (int n = 0; n < kCopiedDescriptors && isZipExtraction(command); ++n) {
      EXPECT_NE(withComments(command, path("links/" + std::to_string(n)), path("folder")).first.intValue(), 0) << n;
    }
    EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");
    EXPECT_TRUE(std::filesystem::is_empty(path("folder")));
  }
}

// The ZIP commands whose paths stay clear of the agent's entry answer as before now that they
// hold their folders: the archive is made or extracted, and a missing folder on either side,
// or an archive already there, answers its code.
TEST_F(OwnProcessPaths, TheZipCommandsAnswerAsBeforeWhereTheirPathsStayClear) {
  const std::string archive = zipHolding("m");
  for (const uint32_t command : kZipCommands) {
    SCOPED_TRACE(command);
    const std::string made = std::to_string(command);
    if (isZipExtraction(command)) {
      ASSERT_EQ(::mkdir(path(made).c_str(), 0755), 0);
      EXPECT_TRUE(copied(withComments(command, archive, path(made))));
      EXPECT_EQ(ha::test::contentOf(path(made + "/m")), "archived");
      EXPECT_EQ(withComments(command, archive, path("nowhere")).first.intValue(), ha::kFileNotFoundErr);
      EXPECT_EQ(withComments(command, path("nowhere/a.zip"), path(made)).first.intValue(), ha::kFileNotFoundErr);
      EXPECT_EQ(withComments(command, path("file"), path(made)).first.intValue(), ha::kFileNotFoundErr);
      continue;
    }
    std::ofstream(path(made)) << "moved";
    EXPECT_TRUE(copied(withComments(command, path(made), path("folder/" + made))));
    EXPECT_TRUE(std::filesystem::exists(path("folder/" + made + ".zip")));
    EXPECT_FALSE(std::filesystem::exists(path(made)));
    std::ofstream(path(made)) << "moved";
    EXPECT_EQ(withComments(command, path(made), path("folder/" + made)).first.intValue(), ha::kDuplicateNameErr);
    EXPECT_EQ(withComments(command, path("nowhere/x"), path("folder/x")).first.intValue(), ha::kFileNotFoundErr);
    EXPECT_EQ(withComments(command, path(made), path("nowhere/x")).first.intValue(), -2540);
    EXPECT_EQ(withComments(command, path(made), path("file/x")).first.intValue(), ha::kDuplicateNameErr);
    EXPECT_EQ(withComments(command, "/", path("folder/root")).first.intValue(), ha::kParamErr);
    EXPECT_TRUE(std::filesystem::exists(path(made)));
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
                             public ::testing::WithParamInterface<std::pair<uint32_t, const char*>> {
 protected:
  // The user's item "secret" of each folder s/fd/N, named as root's, for the moves into an
  // archive to take: put back, through the folder itself, before each attempt, so that every
  // round can move one whichever way s points.
  std::vector<ha::UniqueFd> userFolders;
  void giveTheUserASecretIn(int n) {
    ha::UniqueFd made(
        ::openat(userFolders[n].get(), "secret", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made) {
      ASSERT_EQ(errno, EEXIST);
      return;
    }
    ASSERT_EQ(::write(made.get(), "mine", 4), 4);
    ASSERT_EQ(::fchown(made.get(), 65534, 65534), 0);
  }
};

TEST_P(OwnProcessPathsRaced, ACopyIntoAFolderSwappedForALinkToTheAgentsProcNeverLandsInAHeldFolder) {
  holdPrivateInOtherSession();
  ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(path("u").c_str(), 0755), 0);
  for (int n = 0; n < kCopiedDescriptors; ++n) std::filesystem::create_directories(path("u/s/fd/" + std::to_string(n)));
  ASSERT_EQ(::symlink("/proc/self", path("u/l").c_str()), 0);
  ASSERT_EQ(std::system(("chown -hR 65534:65534 '" + path("u") + "'").c_str()), 0);
  const bool movesTheUsersSecret = isZipCommand(GetParam().first) && !isZipExtraction(GetParam().first);
  for (int n = 0; n < kCopiedDescriptors && movesTheUsersSecret; ++n) {
    userFolders.emplace_back(::open(path("u/s/fd/" + std::to_string(n)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(userFolders.back());
  }
  const ha::test::TreeSnapshot before = ha::test::snapshotTree(path("private"));

  ha::test::SwapRace race(path("u/s"), path("u/l"));
  ASSERT_TRUE(race.started());
  // Which way each attempt finds s is the race's: the rounds go on, up to many more, until
  // some attempts have been made and some refused. The codes answered tell a failure.
  int made = 0, refused = 0;
  std::map<int32_t, int> answers;
  const int rounds = isLinkByPath(GetParam().first) ? kRacedLinkRounds : kRacedRounds;
  for (int round = 0; round < rounds || ((made == 0 || refused == 0) && round < kMostRacedRounds * rounds); ++round)
    for (int n = 0; n < kCopiedDescriptors; ++n) {
      if (movesTheUsersSecret) {
        ASSERT_NO_FATAL_FAILURE(giveTheUserASecretIn(n));
      }
      const auto reply = makeIn(GetParam().first, path("u/s/fd/" + std::to_string(n)), "c" + std::to_string(round));
      made += copied(reply);
      refused += reply.second == ha::kParamErr;
      ++answers[answered(reply)];
    }
  const uint64_t swaps = race.stop();
  std::string codes;
  for (const auto& [code, times] : answers) codes += " " + std::to_string(code) + " x" + std::to_string(times);
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(race.childError(), 0);
  EXPECT_GT(made, 0) << "answers:" << codes;
  EXPECT_GT(refused, 0) << "answers:" << codes;
  EXPECT_EQ(ha::test::describeDifferences(before, ha::test::snapshotTree(path("private"))), "");
}

INSTANTIATE_TEST_SUITE_P(CommandsHoldingTheirFolders, OwnProcessPathsRaced,
                         ::testing::ValuesIn(kCommandsHoldingTheirFolders),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace
