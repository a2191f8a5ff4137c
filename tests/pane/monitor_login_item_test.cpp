// labels: unit
// The monitor as a login item and as a running program, through the show-monitor check box:
// the autostart entry as the desktop reads it (Python's configparser and
// desktop-file-validate), a recording stand-in monitor started and asked to quit over a
// private bus (watched by dbus-monitor), entries of another copy left alone, and a monitor
// that never quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCheckBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "pane/core/monitor_login_item.h"
#include "pane/settings_pane_fixture.h"
#include "platform/login_items.h"
#include "support/command_output.h"
#include "support/private_dbus.h"
#include "support/test_paths.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using test::commandOutput;
using test::waitForPane;

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MonitorLoginItem, TheEntryReadsAsTheDesktopReadsIt) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "config/autostart";
  for (std::string path : {std::string("/usr/lib/halvoagent/HalvoAgent Monitor"),
                           std::string("/opt/odd \"name\" $HOME `x` back\\slash/HalvoAgent Monitor")}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(addLoginWindowEntryFor(folder, path));
    const fs::path file = folder / kMonitorAutostartFileName;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string read = commandOutput(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                                           "/tests/pane/desktop_entry_oracle.py '" + file.string() + "'");
    EXPECT_NE(read.find("\"Type\": \"Application\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"Name\": \"HalvoAgent Monitor\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"X-HalvoAgent-Owner\": \"com.velltechnologies.halvoagent\""), std::string::npos) << read;
    std::string escaped;  // the path as JSON writes it
    for (char c : path) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    EXPECT_NE(read.find("\"ExecArgs\": [\"" + escaped + "\"]"), std::string::npos) << read;
    EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0) << fileText(file);
    EXPECT_EQ(parseDesktopEntry(fileText(file)).program, path);
  }
  // A path an Exec line cannot carry plainly is refused, not written half right.
  fs::remove(folder / kMonitorAutostartFileName);
  EXPECT_FALSE(addLoginWindowEntryFor(folder, "/opt/100%/HalvoAgent Monitor"));
  EXPECT_FALSE(addLoginWindowEntryFor(folder, "/opt/a\nb/HalvoAgent Monitor"));
  EXPECT_FALSE(fs::exists(folder / kMonitorAutostartFileName));
}

// The check box with a real stand-in monitor at a path with a space.
class MonitorCheckBoxTest : public test::SettingsPaneFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    SettingsPaneFixture::SetUp();
    monitor_ = (dir_.path() / "programs/HalvoAgent Monitor").string();
    fs::create_directories(dir_.path() / "programs");
    fs::copy_file(HA_TEST_MONITOR, monitor_);
    record_ = (dir_.path() / "monitor.log").string();
    setenv("HA_TEST_MONITOR_RECORD", record_.c_str(), 1);
    unsetenv("HA_TEST_MONITOR_STUBBORN");
    autostart_ = dir_.path() / "autostart";
    // Every quit request on the bus, as an outsider sees it.
    busLog_ = (dir_.path() / "bus.log").string();
    std::system(("dbus-monitor --address '" + bus_.address() + "' \"type='signal'\" > '" + busLog_ +
                 "' 2>/dev/null & echo $! > '" + busLog_ + ".pid'")
                    .c_str());
    // It listens once the bus took back the name it connected with ("NameLost").
    ASSERT_TRUE(eventually([&] { return fileText(busLog_).find("member=NameLost") != std::string::npos; }, 30))
        << "dbus-monitor listens";
    open([this](SettingsPaneEnvironment& env) {
      env.monitorProgramPath = monitor_;
      env.monitorRunning = [this] { return monitorIsRunning(monitor_); };
      env.launchApplication = [](const std::string& path) { return launchApplication(path); };
      env.postMonitorQuit = [this] { center_.post(kNotificationMonitorShouldQuit); };
      env.monitorQuitLimitSeconds = 1;
    });
    unlock();
  }
  void TearDown() override {
    if (fs::exists(busLog_ + ".pid")) kill(std::stoi(fileText(busLog_ + ".pid")), SIGTERM);
    for (const std::string& line : lines())
      if (line.rfind("started ", 0) == 0) kill(std::stoi(line.substr(8)), SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    SettingsPaneFixture::TearDown();
  }

  void click(bool on) {
    auto* box = find<QCheckBox>("_showMonitorInMenuBarCheckbox");
    box->setChecked(on);
    pane_->monitorItem().showMonitorInMenuBarCheckboxClicked();
  }
  // Off, and the asks to quit over (the monitor gone, or the limit reached).
  void clickOffAndWait() {
    click(false);
    waitForPane([&] { return !pane_->monitorItem().askingToQuit(); });
  }
  bool shownOn() {
    pane_->refreshControlValues();
    settle();
    return find<QCheckBox>("_showMonitorInMenuBarCheckbox")->isChecked();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t quitRequestsOnTheBus() const {
    const std::string text = fileText(busLog_);
    size_t n = 0;
    for (size_t at = text.find(kNotificationMonitorShouldQuit); at != std::string::npos;
         at = text.find(kNotificationMonitorShouldQuit, at + 1))
      ++n;
    return n;
  }
  void writeEntry(const std::string& name, const std::string& program) {
    fs::create_directories(autostart_);
    std::ofstream(autostart_ / name) << "[Desktop Entry]\nType=Application\nName=HalvoAgent Monitor\nExec="
                                     << desktopExecValue(program) << "\n";
  }

  test::PrivateDBus bus_;
  DistributedNotificationCenter center_;
  std::string monitor_, record_, busLog_;
  fs::path autostart_;
};

TEST_F(MonitorCheckBoxTest, OnAddsTheItemAndStartsTheMonitorOnceOffRemovesEveryItemAndQuitsIt) {
  EXPECT_FALSE(shownOn());
  click(true);
  EXPECT_TRUE(fs::exists(autostart_ / kMonitorAutostartFileName));
  ASSERT_TRUE(eventually([&] { return monitorIsRunning(monitor_) && lines().size() == 1; }, 10));
  EXPECT_TRUE(shownOn());
  const auto written = fs::last_write_time(autostart_ / kMonitorAutostartFileName);

  // On again, with the item there and the monitor running: nothing changes.
  click(true);
  EXPECT_EQ(lines().size(), 1u) << "the monitor was started twice";
  EXPECT_EQ(fs::last_write_time(autostart_ / kMonitorAutostartFileName), written);

  // A second item for the monitor, and one for another copy of it.
  writeEntry("my-monitor.desktop", monitor_);
  writeEntry("other-copy.desktop", "/opt/elsewhere/HalvoAgent Monitor");
  EXPECT_TRUE(shownOn());
  clickOffAndWait();
  EXPECT_FALSE(fs::exists(autostart_ / kMonitorAutostartFileName));
  EXPECT_FALSE(fs::exists(autostart_ / "my-monitor.desktop"));
  EXPECT_TRUE(fs::exists(autostart_ / "other-copy.desktop"));
  EXPECT_FALSE(monitorIsRunning(monitor_));
  EXPECT_EQ(lines().back(), "quit");
  EXPECT_FALSE(shownOn()) << "the other copy's item counts as the monitor's";
  ASSERT_TRUE(eventually([&] { return quitRequestsOnTheBus() >= 1; }, 10));

  // Off with no monitor running: the item goes, nothing is posted.
  writeEntry("again.desktop", monitor_);
  EXPECT_TRUE(shownOn());
  const size_t posted = quitRequestsOnTheBus();
  clickOffAndWait();
  EXPECT_FALSE(fs::exists(autostart_ / "again.desktop"));
  // The bus keeps one sender's order: a mark posted after the click on the connection the
  // window posts on reaches the log after anything the click posted.
  ASSERT_TRUE(center_.post("HATestMarkAfterTheClick"));
  ASSERT_TRUE(eventually([&] { return fileText(busLog_).find("HATestMarkAfterTheClick") != std::string::npos; }, 30));
  EXPECT_EQ(quitRequestsOnTheBus(), posted);
}

TEST_F(MonitorCheckBoxTest, AMonitorThatNeverQuitsIsAskedUntilTheLimit) {
  setenv("HA_TEST_MONITOR_STUBBORN", "1", 1);
  click(true);
  ASSERT_TRUE(eventually([&] { return monitorIsRunning(monitor_) && lines().size() == 1; }, 10));
  const auto start = std::chrono::steady_clock::now();
  click(false);
  // The click does not wait: the window goes on while the monitor is asked again and again.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9)
      << "the click waited for the monitor";
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);
  waitForPane([&] { return !pane_->monitorItem().askingToQuit(); });
  EXPECT_FALSE(pane_->monitorItem().askingToQuit());
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_GE(ticks, 10) << "the window stood still while the monitor was asked";
  EXPECT_TRUE(monitorIsRunning(monitor_));
  ASSERT_TRUE(eventually([&] { return lines().size() >= 2; }, 10));
  EXPECT_EQ(lines()[1], "asked");
}

}  // namespace
}  // namespace ha
