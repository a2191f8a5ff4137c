// labels: unit
// The Linux store's access tests on a real folder tree, judged for an ordinary user: a
// child process takes the identity of "nobody" and reports each answer's code.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

using namespace ha;
using macfs::AccessTest;

namespace {

// Serves as both user and group id when makeFile() hands a file over.
constexpr uid_t kNobody = 65534;

struct AccessCase {
  const char* path;
  AccessTest test;
  int code;  // what nobody is told: 0 when allowed
};

// Runs the checks as nobody in a child process and gives their codes in order.
std::vector<int> codesAsNobody(const test::TempDir& tree, const std::vector<AccessCase>& cases) {
  // Carries one raw int per case from child to parent. If no pipe can be made, the empty result
  // fails the caller's size check.
  int channel[2];
  if (::pipe(channel) != 0) return {};
  // The identity is changed in a child because a process that has given up root cannot take it
  // back, and later tests may need it. The child leaves through _exit(), so it neither runs the
  // test program's cleanup nor flushes its copied buffers. Status 3 means the identity was not
  // taken, 4 that a write failed.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (!test::becomeNobody()) ::_exit(3);
    macfs::LinuxStore store(false);
    for (const auto& c : cases) {
      const int code = store.checkAccess((tree / c.path).string(), c.test).error();
      if (::write(channel[1], &code, sizeof code) != sizeof code) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  // Reading ends at end of file, which comes only because the parent has closed its own writing
  // end; otherwise the loop would wait forever. Fewer codes than cases mean the child stopped
  // early.
  std::vector<int> codes;
  int code;
  while (::read(channel[0], &code, sizeof code) == sizeof code) codes.push_back(code);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return codes;
}

void makeFile(const std::filesystem::path& path, mode_t mode, uid_t owner = 0) {
  std::ofstream(path) << "x";
  // The mode is set after creation, so the umask has no say in it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}
void makeFolder(const std::filesystem::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // beyond the umask, the sticky bit included
}

TEST(LinuxAccessChecks, AnOrdinaryUserIsJudgedByTheModesAndTheFolderRulesOfRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  test::TempDir tree;
  // Nobody must be able to pass through the top folder, or every case below would be refused for
  // the wrong reason.
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  makeFolder(tree / "open", 0777);
  makeFile(tree / "open/plain", 0644);
  makeFile(tree / "open/tool", 0755);
  ASSERT_EQ(::symlink("plain", (tree / "open/link").c_str()), 0);
  // In a sticky folder, write permission is not enough to remove an item: an ordinary user must
  // own the item or the folder. Hence "theirs" can be written but not deleted, and "mine" can be
  // deleted.
  makeFolder(tree / "sticky", 01777);
  makeFile(tree / "sticky/theirs", 0666);
  makeFile(tree / "sticky/mine", 0600, kNobody);
  // The reverse case: the file is open to all, but its folder is not writable for nobody, so
  // removal is refused.
  makeFolder(tree / "closed", 0755);
  makeFile(tree / "closed/shared", 0666);

  const std::vector<AccessCase> cases = {
      {"open/plain", AccessTest::Read, 0},
      {"open/plain", AccessTest::Write, kDarwinEACCES},
      {"open/plain", AccessTest::Execute, kDarwinEACCES},
      {"open/tool", AccessTest::Execute, 0},
      {"open/link", AccessTest::Write, kDarwinEACCES},  // judged through the link
      {"open/plain", AccessTest::Delete, 0},
      {"open/link", AccessTest::Delete, 0},
      {"sticky/theirs", AccessTest::Write, 0},
      {"sticky/theirs", AccessTest::Delete, kDarwinEACCES},
      {"sticky/mine", AccessTest::Delete, 0},
      {"closed/shared", AccessTest::Write, 0},
      {"closed/shared", AccessTest::Delete, kDarwinEACCES},
      {"open/missing", AccessTest::Read, kDarwinENOENT},
      {"open/missing", AccessTest::Delete, kDarwinENOENT},
  };
  auto codes = codesAsNobody(tree, cases);
  // Stops here on a short result, since the loop indexes codes by the number of cases.
  ASSERT_EQ(codes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(codes[i], cases[i].code) << cases[i].path << " test " << int(cases[i].test);
}

}  // namespace
