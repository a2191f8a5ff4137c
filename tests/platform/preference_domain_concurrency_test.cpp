// labels: integration concurrency
// Writers of different keys lose none: processes and threads, each under the domain lock.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/preference_domain.h"
#include "platform/process_spawn.h"
#include "support/temp_root.h"

using ha::PreferenceDomain;
using ha::Value;

namespace {

constexpr int kKeysPerWriter = 200;

void writeKeys(PreferenceDomain& domain, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(domain.setValue(prefix + std::to_string(i), Value(int32_t(i))));
}

void expectAllKeys(PreferenceDomain& domain, const std::vector<std::string>& prefixes, int count) {
  auto all = domain.copyAll();
  EXPECT_EQ(all.size(), prefixes.size() * size_t(count));
  for (const auto& prefix : prefixes)
    for (int i = 0; i < count; ++i) {
      auto it = all.find(prefix + std::to_string(i));
      ASSERT_TRUE(it != all.end()) << "lost " << prefix << i;
      EXPECT_EQ(it->second.intValue(), i);
    }
}

}  // namespace

// The writer processes of TwoProcessesWritingDifferentKeysLoseNone are this program
// started again with the writer's folder and key prefix in its environment: they write
// their keys and exit before any test runs.
const bool gIsWriterProcess = [] {
  const char* folder = std::getenv("HA_PREFS_WRITER_FOLDER");
  const char* prefix = std::getenv("HA_PREFS_WRITER_PREFIX");
  if (!folder || !prefix) return false;
  PreferenceDomain domain("race", folder);
  for (int i = 0; i < kKeysPerWriter; ++i)
    if (!domain.setValue(prefix + std::to_string(i), Value(int32_t(i)))) std::_Exit(1);
  std::_Exit(0);
}();

TEST(PreferenceDomainProcesses, TwoProcessesWritingDifferentKeysLoseNone) {
  ha::test::TempRoot root;
  std::vector<pid_t> children;
  for (const char* prefix : {"first.", "second."}) {
    ::setenv("HA_PREFS_WRITER_FOLDER", root.path().c_str(), 1);
    ::setenv("HA_PREFS_WRITER_PREFIX", prefix, 1);
    auto pid = ha::spawnProcess({"/proc/self/exe"});
    ASSERT_TRUE(pid);
    children.push_back(*pid);
  }
  ::unsetenv("HA_PREFS_WRITER_FOLDER");
  ::unsetenv("HA_PREFS_WRITER_PREFIX");
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  PreferenceDomain domain("race", root.path());
  expectAllKeys(domain, {"first.", "second."}, kKeysPerWriter);
}

TEST(PreferenceDomainThreads, ThreadsWritingAndReadingLoseNothing) {
  ha::test::TempRoot root;
  PreferenceDomain shared("threads", root.path());
  std::vector<std::thread> threads;
  // Two threads share one domain object, two have their own: both paths take the lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string prefix = "t" + std::to_string(t) + ".";
      if (t < 2) {
        writeKeys(shared, prefix, 50);
      } else {
        PreferenceDomain own("threads", root.path());
        writeKeys(own, prefix, 50);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) shared.copyValue("t0.0");
  });
  for (auto& t : threads) t.join();
  expectAllKeys(shared, {"t0.", "t1.", "t2.", "t3."}, 50);
}
