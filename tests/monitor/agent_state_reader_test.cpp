// labels: unit
#include "monitor/agent_state_reader.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/plist.h"
#include "platform/status_file_io.h"
#include "support/temp_dir.h"
#include "support/thread_wait.h"

namespace ha {
namespace {

Value summaryOf(const char* name) {
  return Value::dictionary({{"runstat", Value::boolean(true)}, {"svcname", Value(name)}});
}

void writeRaw(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeSummary(const std::filesystem::path& path, const Value& summary, PlistFormat format = PlistFormat::XML) {
  auto bytes = writePropertyList(summary, format);
  ASSERT_TRUE(bytes);
  writeRaw(path, std::string(bytes->begin(), bytes->end()));
}

TEST(AgentStateReader, FilesThatGiveNoSnapshotAreReadAgainNextTime) {
  test::TempDir dir;
  const auto path = dir / ".ha_running_status";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"missing", [] {}},
      {"placeholder", [&] { writeSummary(path, Value::dictionary()); }},
      {"not a dictionary", [&] { writeSummary(path, Value::array({Value::boolean(true)})); }},
      {"not a property list", [&] { writeRaw(path, "runstat = YES"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},  // must not wait for a writer
      {"a link to a summary",
       [&] {
         writeSummary(dir / "elsewhere", summaryOf("linked"));
         std::filesystem::create_symlink(dir / "elsewhere", path);
       }},
      {"10 MiB",
       [&] {
         Value big = summaryOf("big");
         big.set("padding", Value(std::string(10 << 20, 'x')));
         writeSummary(path, big);
       }},
  };
  for (const auto& [what, make] : cases) {
    std::filesystem::remove(path);
    make();
    AgentStateReader reader(path);
    EXPECT_EQ(reader.agentState(), nullptr) << what;
    EXPECT_TRUE(reader.changed()) << what;
    EXPECT_FALSE(reader.wasLoaded()) << what;
  }
}

TEST(AgentStateReader, ASnapshotStaysUntilTheFileIsMarkedChanged) {
  test::TempDir dir;
  const auto path = dir / ".ha_running_status";
  writeSummary(path, Value::dictionary());  // the agent's placeholder first
  AgentStateReader reader(path);
  EXPECT_EQ(reader.agentState(), nullptr);

  writeSummary(path, summaryOf("binary"), PlistFormat::Binary);
  auto first = reader.agentState();  // still marked: read again
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->agentName, "binary");
  EXPECT_TRUE(reader.wasLoaded());
  reader.clearWasLoaded();

  writeSummary(path, summaryOf("xml"));
  EXPECT_EQ(reader.agentState(), first);  // not marked: the same object
  EXPECT_FALSE(reader.wasLoaded());
  reader.markChanged();
  auto second = reader.agentState();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->agentName, "xml");
  EXPECT_TRUE(reader.wasLoaded());

  // A stopped agent's summary is a snapshot too.
  writeSummary(path, Value::dictionary({{"runstat", Value::boolean(false)}}));
  reader.markChanged();
  auto stopped = reader.agentState();
  ASSERT_NE(stopped, nullptr);
  EXPECT_FALSE(stopped->running);
}

TEST(AgentStateReader, AReadWaitsForTheWriterWithinTheBound) {
  test::TempDir dir;
  const auto path = dir / ".ha_running_status";
  writeSummary(path, summaryOf("settled"));
  using Clock = std::chrono::steady_clock;
  {
    // The writer lets go once the read retries (it sleeps 10 ms between its tries): the
    // read ends after that, however late the machine runs either thread.
    std::optional<StatusFileLock> writer(std::in_place, path, StatusFileLock::Mode::Exclusive);
    ASSERT_TRUE(writer->held());
    const std::atomic<pid_t> readerThread{::gettid()};
    Clock::time_point released;
    std::thread release([&] {
      EXPECT_TRUE(test::threadWaitsIn(readerThread, {SYS_clock_nanosleep, SYS_nanosleep, SYS_flock}, 60))
          << "the read waits for the lock";
      released = Clock::now();
      writer.reset();
    });
    AgentStateReader reader(path, 60);
    auto state = reader.agentState();
    const auto read = Clock::now();
    release.join();
    EXPECT_GE(read, released) << "read only once the writer let go";
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->agentName, "settled");
  }
  {
    // A writer that never lets go delays the read by the bound only.
    StatusFileLock writer(path, StatusFileLock::Mode::Exclusive);
    ASSERT_TRUE(writer.held());
    AgentStateReader reader(path, 0.2);
    const auto start = Clock::now();
    auto state = reader.agentState();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    ASSERT_NE(state, nullptr);
  }
}

// The agent replaces the file 200 times, each a whole summary renamed over the last, while
// the monitor reads as fast as it can: every read is one whole summary, and once the
// writer is done the read gives the last one.
TEST(AgentStateReader, ReadsWholeSummariesWhileTheFileIsReplaced) {
  test::TempDir dir;
  const auto path = dir / ".ha_running_status";
  writeSummary(path, summaryOf("summary 0"));
  // Long summaries, so that a torn read would show as a parse failure or a short name.
  const std::string padding(64 << 10, 'p');
  pid_t writer = fork();
  if (writer == 0) {
    for (int i = 1; i <= 200; ++i) {
      Value summary = summaryOf(("summary " + std::to_string(i)).c_str());
      summary.set("padding", Value(padding));
      auto bytes = writePropertyList(summary, PlistFormat::XML);
      std::ofstream(dir / "next", std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes->data()),
                                                                           std::streamsize(bytes->size()));
      std::filesystem::rename(dir / "next", path);
    }
    _exit(0);
  }
  AgentStateReader reader(path, 2.0);
  int reads = 0, whole = 0, status = 0;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    reader.markChanged();
    auto state = reader.agentState();
    ++reads;
    if (state && state->agentName && state->agentName->rfind("summary ", 0) == 0) ++whole;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(whole, reads) << "a read saw part of a summary";
  reader.markChanged();
  auto last = reader.agentState();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->agentName, "summary 200");
}

}  // namespace
}  // namespace ha
