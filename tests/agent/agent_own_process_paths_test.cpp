// labels: integration
// Client paths into the agent's own entry of /proc, over TCP against the agent binary: the
// agent holds folders open for its sessions (a folder iterator here), and its descriptors'
// links in /proc/self/fd would lead any session into another's held folder. Every spelling of
// that entry is refused with -50 before anything runs; other paths answer as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "file_command_calls.h"

namespace {

using ha::Value;

constexpr uint32_t kFileExists = 1020, kPathToRef = 1118, kOpenIterator = 1126;
constexpr int kDescriptorsTried = 256;

struct OwnProcessPaths : ha::test::FileCommandsOnExt4 {
  void populate() override {
    FileCommandsOnExt4::populate();
    // Root's folder, and the file in it the other session's iterator holds the way to.
    ASSERT_EQ(::mkdir(path("private").c_str(), 0700), 0);
    std::ofstream(path("private/secret")) << "root's";
  }
};

TEST_F(OwnProcessPaths, NoSpellingOfTheAgentsOwnProcReachesAnotherSessionsHeldFolder) {
  // The other session holds root's folder open through a folder iterator.
  ha::test::ProtocolClient other;
  ASSERT_TRUE(ha::test::logIn(other, agent.port())) << agent.log();
  auto [set, converted] = ha::test::askAgent(other, kPathToRef, Value(path("private")));
  ASSERT_EQ(converted, 0);
  ASSERT_NE(set.find("1"), nullptr);
  auto [token, opened] = ha::test::askAgent(other, kOpenIterator, *set.find("1"));
  ASSERT_EQ(opened, 0);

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

}  // namespace
