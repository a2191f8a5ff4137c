// labels: integration
// Sleep assertions and the properties window against stand-ins for logind and the file
// manager, on a private bus daemon that this test starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_utilities.h"
#include "support/fake_logind.h"
#include "support/private_dbus.h"

namespace {

// What the stand-in file manager was asked.
struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shownUris;
};

// Runs on the serving thread, so the list is filled under the mutex the test waits with.
// sd_bus_message_read_strv hands over an array of separately allocated strings: each one is freed
// after it is copied, then the array itself.
int onShowItemProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* rec = static_cast<Recorded*>(userdata);
  char** uris = nullptr;
  if (sd_bus_message_read_strv(m, &uris) < 0) return -EINVAL;
  std::lock_guard lock(rec->mutex);
  for (char** u = uris; u && *u; ++u) {
    rec->shownUris.push_back(*u);
    free(*u);
  }
  free(uris);
  rec->changed.notify_all();
  return sd_bus_reply_method_return(m, "");
}

// "ass" is an array of URIs followed by one string, which the handler leaves unread. The reply is
// empty.
const sd_bus_vtable kFileManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItemProperties", "ass", "", onShowItemProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    logind_ = std::make_unique<ha::test::FakeLogind>(bus_.address());
    ASSERT_TRUE(logind_->ok());
    // The file manager lives on the session bus: the same private daemon serves for both.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);

    ASSERT_GE(sd_bus_new(&service_), 0);
    sd_bus_set_address(service_, bus_.address().c_str());
    // Makes the connection greet the daemon and get a unique name, without which it could not
    // request a well-known one.
    sd_bus_set_bus_client(service_, 1);
    ASSERT_GE(sd_bus_start(service_), 0);
    // The object is in place before the name is taken, so a caller that finds the name also finds
    // the method.
    ASSERT_GE(sd_bus_add_object_vtable(service_, nullptr, "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", kFileManager, &rec_),
              0);
    ASSERT_GE(sd_bus_request_name(service_, "org.freedesktop.FileManager1", 0), 0);
    // From here on only this thread uses the connection, which is not made for concurrent use;
    // that is why all the setup comes first. The wait is limited to 50 ms so that stop_ is noticed
    // soon even on an idle bus.
    serving_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(service_, nullptr) > 0) continue;
        sd_bus_wait(service_, 50'000);
      }
    });
  }

  // The thread is joined before its connection is closed. It may not exist if SetUp failed early,
  // hence the joinable check.
  void TearDown() override {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    sd_bus_flush_close_unref(service_);
    logind_.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  ha::test::PrivateDBus bus_;
  std::unique_ptr<ha::test::FakeLogind> logind_;
  sd_bus* service_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  Recorded rec_;
};

TEST_F(DesktopBus, NetworkClientHoldsSleepUntilReleased) {
  const uint32_t id = GU_PreventSystemSleepForNetworkClient("session 7");
  ASSERT_NE(id, 0u);
  const auto inhibits = logind_->inhibits();
  ASSERT_EQ(inhibits.size(), 1u);
  // The "who" is the name of the running test binary, as glibc reports it.
  EXPECT_EQ((std::vector<std::string>{inhibits[0].what, inhibits[0].who, inhibits[0].why, inhibits[0].mode}),
            (std::vector<std::string>{"sleep", program_invocation_short_name, "session 7", "block"}));
  EXPECT_FALSE(logind_->released(0, 0));
  GU_ResumeSystemSleepForTask(id);
  EXPECT_TRUE(logind_->released(0, 5000));
  GU_ResumeSystemSleepForTask(id);  // a second release is ignored
}

TEST_F(DesktopBus, RefusedSleepFallsBackToIdle) {
  logind_->refuse("sleep");
  const uint32_t client = GU_PreventSystemSleepForNetworkClient("session 8");
  ASSERT_NE(client, 0u);
  const uint32_t task = GU_PreventSystemSleepForTask("copy");
  ASSERT_NE(task, 0u);
  EXPECT_NE(client, task);
  const auto inhibits = logind_->inhibits();
  // Refused requests are recorded too: the client asks for "sleep" and then "idle", the task for
  // "idle" at once, which makes three.
  ASSERT_EQ(inhibits.size(), 3u);
  EXPECT_EQ(inhibits[0].what, "sleep");
  EXPECT_EQ(inhibits[1].what, "idle");
  EXPECT_EQ(inhibits[2].what, "idle");
  GU_ResumeSystemSleepForTask(client);
  GU_ResumeSystemSleepForTask(task);
}

TEST_F(DesktopBus, ShowInfoSendsAnEscapedFileUri) {
  GU_ShowInfoInFinder("/srv/share/a \"quoted\" name/./caf\xC3\xA9%");
  std::unique_lock lock(rec_.mutex);
  // The predicate is tested under the lock before waiting, so a call handled earlier is not
  // missed.
  ASSERT_TRUE(rec_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !rec_.shownUris.empty(); }));
  // The "/./" is collapsed; space, quote and percent become %20, %22 and %25, and the two UTF-8
  // bytes of the accented letter are escaped one by one.
  EXPECT_EQ(rec_.shownUris, (std::vector<std::string>{"file:///srv/share/a%20%22quoted%22%20name/caf%C3%A9%25"}));
}

}  // namespace
