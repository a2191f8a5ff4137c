// labels: unit
#include "base/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace ha {
namespace {

// Checks that a file is replaced whole or not at all. Each test works in a temporary folder of its
// own, writes a target through writeFileAtomically and reads it back. It then counts the folder's
// entries, so a temporary left behind shows up as one entry too many. The failing cases also check
// the reason and the errno handed back through the caller's pointers.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

size_t entriesIn(const std::filesystem::path& folder) {
  return size_t(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(AtomicFileWriter, ReplacesTheFileWholeWithTheExactModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir / "settings.plist";
  // Under mask 077 a plain create with 0644 would give 0600, so the mode check below holds only if
  // the mode is set regardless of the mask.
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("first"), {.mode = 0644}));
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("second, longer"), {.mode = 0644}));
  ::umask(oldMask);
  EXPECT_EQ(contents(target), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the umask must not narrow the mode readers rely on";
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFileWriter, AFailedWriteKeepsTheOldFileAndCleansUp) {
  test::TempDir dir;
  const auto target = dir / "status";
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("old"), {}));

  std::string why;
  EXPECT_FALSE(writeFileAtomically(target, bytesOf("new"), {.beforeRename = [] { return false; }}, &why));
  EXPECT_EQ(contents(target), "old");
  EXPECT_NE(why.find("abandoned"), std::string::npos) << why;
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // A folder in the target's place cannot be renamed over.
  const auto folderTarget = dir / "taken";
  std::filesystem::create_directory(folderTarget);
  EXPECT_FALSE(writeFileAtomically(folderTarget, bytesOf("x"), {}, &why));
  EXPECT_NE(why.find("cannot rename"), std::string::npos) << why;
  // The two entries are the file "status" and the folder "taken"; the temporary of the failed
  // rename must be gone.
  EXPECT_EQ(entriesIn(dir.path()), 2u);

  int failed = 0;
  // Parent folders are not created: the missing one makes the temporary's creation fail with
  // ENOENT.
  EXPECT_FALSE(writeFileAtomically(dir / "missing/file", bytesOf("x"), {.failedErrno = &failed}, &why));
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
  EXPECT_EQ(failed, ENOENT);
}

// The temporary of a name as long as a name may be cannot carry it: it takes a short one.
TEST(AtomicFileWriter, WritesANameAsLongAsTheSystemAllows) {
  test::TempDir dir;
  // 255 bytes is the usual limit for one name, so adding even one character for the temporary
  // would be refused.
  const auto target = dir / std::string(255, 'n');
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("long"), {}));
  EXPECT_EQ(contents(target), "long");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFileWriter, RunsTheHookBetweenFlushAndRename) {
  test::TempDir dir;
  const auto target = dir / "summary";
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("before"), {}));
  std::string seenDuringHook;
  ASSERT_TRUE(writeFileAtomically(target, bytesOf("after"), {.beforeRename = [&] {
                                    // Reading the target by its path from inside the hook shows
                                    // what other readers see at that moment, which is still the
                                    // old file.
                                    seenDuringHook = contents(target);
                                    return true;
                                  }}));
  EXPECT_EQ(seenDuringHook, "before");
  EXPECT_EQ(contents(target), "after");
}

}  // namespace
}  // namespace ha
