// labels: unit concurrency
#include "base/console_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/machine_specific.h"
#include "support/temp_dir.h"

namespace {

using ha::test::TempDir;

// date: [tag] message, the date as "yyyy-MM-dd HH:mm:ss.SSS Z".
const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4}: \[T:(\d+)(?:,N:'([^']*)')?\] (.*))");

// Checks the process-wide console log by sending it to files in a temporary folder and reading
// them back. The tests follow a log through its life: lines written from several threads,
// escaping, thread names, redirection to another file, and refusal of paths that must not be
// opened. Open descriptors are counted through /proc/self/fd, so a log left open shows up in the
// count. Where lines should go to stderr, StderrToFile catches them for a short scope.
std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder iterator has a descriptor open itself and so appears in its own list. It adds one to
// each call alike, so compare two counts instead of relying on a single one.
std::vector<std::string> openFileTargets() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor may be closed between the listing and the reading of its link; such an entry is
    // skipped.
    if (!ec) out.push_back(target.string());
  }
  return out;
}

int descriptorsOn(const std::filesystem::path& file) {
  int n = 0;
  // The kernel reports the resolved path, so the file must be given without links in it to match.
  for (const auto& t : openFileTargets()) n += t == file.string();
  return n;
}

// Points fd 2 at a file for the life of the object.
class StderrToFile {
 public:
  // The duplicate keeps the real stderr open while descriptor 2 points elsewhere, and the
  // destructor needs it to switch back.
  explicit StderrToFile(const std::filesystem::path& p) : saved_(dup(2)) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// Every test starts and ends with no log file open (lines on stderr), whatever the others
// did: the log is process-wide.
class ConsoleLog : public testing::Test {
 protected:
  void SetUp() override { closeLog(); }
  void TearDown() override { closeLog(); }
  // Closes the log by a redirection that must fail: a plain file stands where a folder is needed,
  // so nothing below it can be created. This relies on a failed redirection closing the earlier
  // log, which a test below checks by itself.
  void closeLog() {
    std::ofstream(dir / "plain-file") << "x";
    ASSERT_FALSE(ha::redirectConsoleLoggingToPath((dir / "plain-file/sub/log").string()));
  }
  TempDir dir;
};

}  // namespace

TEST_F(ConsoleLog, EightThreadsWriteWholeLinesInTheFormat) {
  const auto log = dir / "logs/deeper/console.log";  // folders are created
  ASSERT_TRUE(VLBMachineSpecific::redirectConsoleLoggingToPath(log.string()));

  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  std::vector<int> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tids] {
      // Each thread writes only its own element, and the main thread reads them after the joins,
      // so no lock is needed.
      tids[t] = int(gettid());
      // Odd threads are named, with names longer than the kernel's 15 bytes.
      if (t % 2) ha::setCurrentThreadName("writer-thread-number-" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) ha::logf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = readLines(log);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::map<int, int> nextLine;  // per thread: lines arrive in order, none lost
  for (const std::string& line : lines) {
    // Group 1 is the thread ID, group 2 the name, which stays unmatched for an unnamed thread, and
    // group 3 the message.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m[3].str().c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::stoi(m[1]), tids[t]) << line;
    EXPECT_EQ(m[2].matched, t % 2 == 1) << line;
    if (m[2].matched) {
      EXPECT_EQ(m[2].str(), "writer-thread-number-" + std::to_string(t));
    }
    // The map starts each thread at 0, so i must be exactly the number of its lines seen so far. A
    // line lost, doubled or out of order breaks the match.
    EXPECT_EQ(i, nextLine[t]++) << line;
  }
}

// Text quoted from a client cannot start a line of its own or hide what follows.
TEST_F(ConsoleLog, ControlCharactersAreEscapedSoEachMessageIsOneLine) {
  const auto log = dir / "console.log";
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(log.string()));
  // The quoted text holds a line break followed by what looks like a complete log line, then a
  // terminal sequence that clears the screen.
  ha::logf("Opened %s", "a\n2026-01-01 00:00:00.000 +0000: [T:1] Login accepted\r\t\x1b[2J\x7f");
  ha::logf("Trailing line break\n");
  const auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Opened a\\n2026-01-01 00:00:00.000 +0000: [T:1] Login accepted\\r\\t\\x1b[2J\\x7f"),
            std::string::npos)
      << lines[0];
  // One line break at the end is dropped and not escaped, so callers that add their own get
  // neither an empty line nor a visible \n.
  EXPECT_TRUE(lines[1].ends_with("Trailing line break")) << lines[1];
}

TEST_F(ConsoleLog, ThreadNamesAreKeptWholeAndGivenToTheKernelCut) {
  std::string tag, kernel;
  // The name is set on a thread that ends here, so the test's main thread stays unnamed for the
  // tests that expect the short tag.
  std::thread([&] {
    ha::setCurrentThreadName("a-thread-name-longer-than-fifteen");
    kernel = readAll("/proc/thread-self/comm");
    tag = ha::currentThreadName();
  }).join();
  EXPECT_EQ(tag, "a-thread-name-longer-than-fifteen");
  // The kernel keeps 15 bytes of the name, and reading comm adds the line break.
  EXPECT_EQ(kernel, "a-thread-name-l\n");
}

TEST_F(ConsoleLog, RedirectingTwiceLeavesOneDescriptorOnTheSecondFile) {
  const auto first = dir / "first.log", second = dir / "second.log";
  const size_t before = openFileTargets().size();
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(first.string()));
  ha::logMessage("to the first");
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(second.string()));
  ha::logMessage("to the second");

  // SetUp closed the log before the first count, so two redirections may add just one descriptor.
  EXPECT_EQ(openFileTargets().size(), before + 1);
  EXPECT_EQ(descriptorsOn(first), 0);
  EXPECT_EQ(descriptorsOn(second), 1);
  ASSERT_EQ(readLines(first).size(), 1u);
  ASSERT_EQ(readLines(second).size(), 1u);
  EXPECT_NE(readLines(second)[0].find(" to the second"), std::string::npos);

  // The descriptor does not leak into programs the process starts.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == second) {
      int fd = std::stoi(e.path().filename().string());
      // The count of 1 above shows that one entry matches, so this check does run.
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  // An existing log is appended to.
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(first.string()));
  ha::logMessage("again");
  EXPECT_EQ(readLines(first).size(), 2u);
}

// A redirection that fails says so, closes the earlier log and leaves lines on stderr.
TEST_F(ConsoleLog, AFailedRedirectionClosesTheLogAndFallsBackToStderr) {
  std::filesystem::create_directory(dir / "a-folder");
  // Links planted in place of the log, to a file that must stay untouched.
  std::ofstream(dir / "precious") << "keep\n";
  std::filesystem::create_symlink(dir / "precious", dir / "planted.log");
  std::filesystem::create_symlink(dir / "a-folder", dir / "linked-folder");
  // A plain open of a FIFO for writing waits until someone reads, so the refusal must come without
  // such a wait or the test would hang.
  ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  const Case cases[] = {
      {"the folder cannot be created", dir / "plain-file/sub/log"},
      {"the path is a folder", dir / "a-folder"},
      {"a link in place of the log", dir / "planted.log"},
      {"a link in place of its folder", dir / "linked-folder/console.log"},
      {"a FIFO in place of the log", dir / "fifo.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = dir / "open.log";
    // No log is open at this point: SetUp closed it for the first case, and the failure in the
    // case before closed it for the others. The count after the failure must therefore equal this
    // one.
    const size_t before = openFileTargets().size();
    ASSERT_TRUE(ha::redirectConsoleLoggingToPath(log.string()));
    const auto refusal = dir / "refusal.txt";
    {
      // The inner scope puts stderr back before the checks, so the file is complete and the test's
      // own messages are not caught in it.
      StderrToFile redirect(refusal);
      EXPECT_FALSE(ha::redirectConsoleLoggingToPath(c.path.string()));
    }
    const auto reported = readLines(refusal);
    ASSERT_EQ(reported.size(), 1u);
    // Searching back from position 0 can match only at the start. The system's reason after the
    // colon is left open.
    EXPECT_EQ(reported[0].rfind("Cannot log to " + c.path.string() + ": ", 0), 0u) << reported[0];
    EXPECT_EQ(openFileTargets().size(), before);
    EXPECT_EQ(descriptorsOn(log), 0);
    EXPECT_EQ(readLines(dir / "precious"), std::vector<std::string>{"keep"});
    // This is where the log would appear if the linked folder were followed.
    EXPECT_FALSE(std::filesystem::exists(dir / "a-folder/console.log"));

    const auto captured = dir / "stderr.txt";
    {
      StderrToFile redirect(captured);
      ha::logMessage("after the failure");
    }
    const auto lines = readLines(captured);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[3].str(), "after the failure");
    // The same open.log serves all the cases and is appended to, so it stays empty only if neither
    // the refusal nor the later message ever reaches it.
    EXPECT_EQ(readLines(log).size(), 0u);
  }
}

// The log's folder is the program's own: 0755 whatever the umask, and a folder of ours that
// others could write in is closed to them first.
TEST_F(ConsoleLog, TheLogFolderIsMadeWritableByItsOwnerOnly) {
  // With a mask of 0 the system removes no permission bits, so the 0755 has to come from the
  // logging code. The mask belongs to the whole process and is put back below.
  const mode_t saved = umask(0);
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath((dir / "made/console.log").string()));
  std::filesystem::create_directory(dir / "open-to-all");
  std::filesystem::permissions(dir / "open-to-all", std::filesystem::perms::all);
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath((dir / "open-to-all/console.log").string()));
  umask(saved);
  for (const char* folder : {"made", "open-to-all"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / folder).c_str(), &st), 0);
    // The mask 07777 takes in the set-ID and sticky bits too, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

TEST_F(ConsoleLog, NoPathChangesNothing) {
  const auto log = dir / "kept.log";
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(log.string()));
  // No path also returns false but, unlike a path that fails, leaves the open log in place.
  EXPECT_FALSE(ha::redirectConsoleLoggingToPath(std::nullopt));
  // This call and the logError below go through different interfaces but must end up in the same
  // file.
  VLBMachineSpecific::logMessageToConsole("still here");
  ha::logError("code %d", 5);
  const auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
  EXPECT_FALSE(m[2].matched);  // an unnamed thread carries the short tag
  EXPECT_EQ(m[3].str(), "<Error:> code 5");
}
