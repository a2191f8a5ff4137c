// labels: integration
#include "platform/distributed_notifications.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/run_loop.h"
#include "support/private_dbus.h"

using ha::DistributedNotificationCenter;
using ha::NotificationInfo;
using ha::RunLoop;

namespace {

// Checks that notifications travel over a private bus from a posting center to an observing one,
// and that the uid given to the observer is the poster's real one. Handlers store what arrives in
// a Seen record while the test runs the loop, so nothing is checked before runUntil has seen the
// count rise or given up. Tests that post as another user need root and are skipped otherwise.
struct Seen {
  std::string name;
  NotificationInfo info;
  // As an unsigned 32-bit number this is 4294967294, which differs from both root's 0 and the
  // 65534 used below, so an unset sender cannot pass for either.
  uid_t sender = uid_t(-2);
  int count = 0;
};

// Runs the loop until `done` or about ten seconds passed (loaded machines, sanitizers).
template <typename F>
void runUntil(RunLoop& loop, F done) {
  for (int i = 0; i < 1000 && !done(); ++i) loop.runFor(0.01);
}

}  // namespace

TEST(DistributedNotifications, ObserverSeesNameInfoAndSenderUid) {
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  RunLoop loop;
  DistributedNotificationCenter observerSide, posterSide;
  Seen seen, other;
  auto id = observerSide.addObserver(
      ha::kNotificationAbnormalExit,
      [&](auto& n, auto& info, uid_t uid) {
        seen.name = n;
        seen.info = info;
        seen.sender = uid;
        seen.count++;
      },
      loop);
  ASSERT_NE(id, 0u);
  // A second observer under another name shows that delivery is filtered by name: its count must
  // stay 0.
  observerSide.addObserver(
      ha::kNotificationStateChanged, [&](auto&, auto&, uid_t) { other.count++; }, loop);

  ASSERT_TRUE(posterSide.post(ha::kNotificationAbnormalExit, {{"errorString", "Port 4242 is in use"}}));
  runUntil(loop, [&] { return seen.count > 0; });
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.name, ha::kNotificationAbnormalExit);
  EXPECT_EQ(seen.info.at("errorString"), "Port 4242 is in use");
  EXPECT_EQ(seen.sender, geteuid());
  EXPECT_EQ(other.count, 0);

  observerSide.removeObserver(id);
  ASSERT_TRUE(posterSide.post(ha::kNotificationAbnormalExit));
  loop.runFor(0.2);
  EXPECT_EQ(seen.count, 1);
}

TEST(DistributedNotifications, SenderUidComesFromTheBusNotTheMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  RunLoop loop;
  DistributedNotificationCenter observer;
  Seen seen;
  observer.addObserver(
      ha::kNotificationFlushStatus,
      [&](auto&, auto&, uid_t uid) {
        seen.sender = uid;
        seen.count++;
      },
      loop);
  // Keeps the child alive: it blocks reading this pipe until the parent closes the write end.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child's own copy of the write end must go, or its read would never see end of file.
    close(hold[1]);
    // The group is changed first, because after giving up uid 0 the process may no longer change
    // it.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    DistributedNotificationCenter poster;
    bool posted = poster.post(ha::kNotificationFlushStatus);
    // Stay connected until the observer has asked the bus who we are.
    char c;
    (void)!read(hold[0], &c, 1);
    // _exit skips destructors and exit handlers, so the child does not tear down the bus and test
    // state it copied from the parent. Status 1 means the post failed, 2 that the user could not
    // be changed.
    _exit(posted ? 0 : 1);
  }
  close(hold[0]);
  runUntil(loop, [&] { return seen.count > 0; });
  // Releases the child, whether or not the notification arrived, so the waitpid below can return.
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.sender, uid_t(65534));
}

TEST(DistributedNotifications, OnlyRootMayPostAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  RunLoop loop;
  DistributedNotificationCenter observer;
  Seen seen;
  observer.addObserver(
      ha::kNotificationAbnormalExit,
      [&](auto&, auto&, uid_t uid) {
        seen.sender = uid;
        seen.count++;
      },
      loop);
  // A user forging a signal on the root interface is dropped by the bus; the same signal on
  // the plain interface shows that the forger could reach the bus at all.
  auto emitAsNobody = [](const char* iface) {
    // The signal's body is the notification name and a string dictionary with 0 entries.
    std::string cmd = std::string(
                          "setpriv --reuid=65534 --regid=65534 --clear-groups busctl --system emit "
                          "/org/halvoagent/Notifications ") +
                      iface + " Posted sa{ss} com.velltechnologies.halvoagent.abnormal_exit 0 >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  emitAsNobody("org.halvoagent.RootNotification");
  loop.runFor(0.3);
  EXPECT_EQ(seen.count, 0);
  ASSERT_EQ(emitAsNobody("org.halvoagent.Notification"), 0);
  runUntil(loop, [&] { return seen.count > 0; });
  ASSERT_EQ(seen.count, 1);
  // busctl leaves the bus once it has emitted, so the exact uid is not demanded, only that it is
  // not root's.
  EXPECT_NE(seen.sender, uid_t(0));
  // Without this reset the next runUntil would return at once on the old count.
  seen.count = 0;
  // Root's own post arrives, vouched for, even though the poster is gone at once.
  {
    DistributedNotificationCenter poster;
    ASSERT_TRUE(poster.post(ha::kNotificationAbnormalExit));
  }
  runUntil(loop, [&] { return seen.count > 0; });
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.sender, uid_t(0));
}

TEST(DistributedNotifications, WithoutABusEverythingIsAHarmlessNoOp) {
  // Names a socket that does not exist, so connecting fails; it is unset at the end so that later
  // tests in this process do not inherit it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  RunLoop loop;
  DistributedNotificationCenter center;
  EXPECT_FALSE(center.post(ha::kNotificationStateChanged));
  EXPECT_EQ(center.addObserver(
                "x", [](auto&, auto&, uid_t) {}, loop),
            0u);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
