// labels: unit
// One settings program per user: the first claim listens, a second one asks it to show its
// window and is told to end; the files of a program that ended are taken over; a runtime
// folder that is not private to the user makes every program run on its own.
#include "pane/core/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace ha {
namespace {

bool readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, milliseconds) == 1;
}

TEST(SingleInstance, ASecondProgramAsksTheFirstToShowItsWindow) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  {
    SingleInstance first = SingleInstance::claim(dir.path(), "halvoagent-settings");
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
    EXPECT_FALSE(readable(first.listeningFd(), 0));
    SingleInstance second = SingleInstance::claim(dir.path(), "halvoagent-settings");
    EXPECT_EQ(second.role(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(readable(first.listeningFd(), 5000));
    EXPECT_TRUE(first.acceptRequest());
    EXPECT_FALSE(readable(first.listeningFd(), 0)) << "one request per start";
  }
  // The first has ended; its socket file stays behind and is taken over.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "halvoagent-settings.socket"));
  SingleInstance next = SingleInstance::claim(dir.path(), "halvoagent-settings");
  ASSERT_EQ(next.role(), SingleInstance::Role::Primary);
  SingleInstance again = SingleInstance::claim(dir.path(), "halvoagent-settings");
  EXPECT_EQ(again.role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(readable(next.listeningFd(), 5000));
}

TEST(SingleInstance, WithoutAPrivateRuntimeFolderEveryProgramRunsAlone) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dir.path() / "private");
  ASSERT_EQ(chmod((dir.path() / "private").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir.path() / "private", dir.path() / "link");
  for (std::string folder : {std::string(), std::string("relative"), dir.path().string(),
                             (dir.path() / "missing").string(), (dir.path() / "link").string()}) {
    SCOPED_TRACE(folder);
    SingleInstance a = SingleInstance::claim(folder, "halvoagent-settings");
    SingleInstance b = SingleInstance::claim(folder, "halvoagent-settings");
    EXPECT_EQ(a.role(), SingleInstance::Role::Alone);
    EXPECT_EQ(b.role(), SingleInstance::Role::Alone);
  }
}

}  // namespace
}  // namespace ha
