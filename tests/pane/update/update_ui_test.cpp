// labels: integration
// The update interface on a virtual X display without a window manager, driven as the
// monitor drives it (halvoagent-test-update-ui) against the loopback update server: its
// windows are found by title and answered with real key presses (XTEST through xdotool);
// the monitor's preferences are read back with plistlib; an xdg-open stub records what
// would be opened. Screenshots are kept in HA_TEST_TMP (update-*.png) for review.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "pane/core/pane_settings_store.h"
#include "pane/update/update_server_fixture.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/xvfb_display.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using test::UpdateServerTest;

class UpdateUITest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    ASSERT_TRUE(display_.ready()) << "Xvfb did not start";
    fs::create_directories(home() + "/Downloads");
    fs::create_directories(prefs());
    fs::create_directories(stubs());
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    // Records what the interface opens.
    ASSERT_TRUE(test::writeTextFile(stubs() + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened() + "'\n", 0755));
  }
  void TearDown() override {
    if (harness_ > 0) {
      kill(harness_, SIGTERM);
      waitpid(harness_, nullptr, 0);
      harness_ = -1;
    }
  }

  std::string home() const { return (dir_ / "home").string(); }
  std::string prefs() const { return (dir_ / "prefs").string(); }
  std::string stubs() const { return (dir_ / "stubs").string(); }
  std::string opened() const { return (dir_ / "opened.txt").string(); }
  std::string prefsFile() const { return prefs() + "/" + kMonitorPreferenceDomain + ".plist"; }

  void start(const std::string& mode) {
    std::vector<std::string> argv = {HA_UPDATE_UI_HARNESS, url(kScriptPath), server_->dir() + "/update_key.pem",
                                     prefs(), mode};
    std::vector<std::string> env = {"PATH=" + stubs() + ":/usr/bin:/bin", "DISPLAY=" + display_.name(),
                                    "HOME=" + home(), "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                    "HALVOAGENT_SYSROOT=" + server_->sysroot(), "QT_QPA_PLATFORM=xcb"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    harness_ = fork();
    if (harness_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }

  int xdotool(const std::string& arguments) {
    return std::system(("DISPLAY=" + display_.name() + " timeout 60 xdotool " + arguments + " >/dev/null 2>&1").c_str());
  }
  std::string xdotoolOutput(const std::string& arguments) {
    return test::commandOutput("DISPLAY=" + display_.name() + " timeout 60 xdotool " + arguments);
  }

  // Waits for the shown window whose title matches `pattern` and gives it the focus.
  bool focusWindow(const std::string& pattern) {
    return xdotool("search --sync --onlyvisible --name '" + pattern + "' windowfocus --sync") == 0;
  }
  bool press(const std::string& pattern, const std::string& keys) {
    return focusWindow(pattern) && xdotool("key --delay 80 " + keys) == 0;
  }
  // Width and height of the window whose title matches.
  std::pair<int, int> windowSize(const std::string& pattern) {
    std::string out = xdotoolOutput("search --sync --onlyvisible --name '" + pattern + "' getwindowgeometry --shell");
    auto value = [&](const char* name) {
      size_t at = out.find(std::string(name) + "=");
      return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + std::strlen(name) + 1);
    };
    return {value("WIDTH"), value("HEIGHT")};
  }
  // `settle`: wait until the screen stops changing first; a window with a moving progress
  // bar settles only when it is gone.
  void screenshot(const std::string& name, bool settle = true) {
    const char* scratch = getenv("HA_TEST_TMP");
    if (!scratch) return;
    fs::create_directories(scratch);
    std::string shot = std::string(scratch) + "/update-" + name + ".png";
    if (settle) {
      EXPECT_TRUE(display_.waitSettled()) << "the window paints";
    }
    EXPECT_EQ(std::system(("import -display " + display_.name() + " -window root '" + shot + "' 2>/dev/null").c_str()), 0);
  }

  // A monitor preference as plistlib reads it ("(none)" when absent).
  std::string preference(const std::string& key) {
    std::string out = test::commandOutput(std::string(HA_PYTHON) +
                                          " -c 'import plistlib,sys\ntry: d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
                                          "except FileNotFoundError: d={}\nprint(d.get(sys.argv[2],\"(none)\"))' '" +
                                          prefsFile() + "' " + key);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool waitForPreference(const std::string& key, const std::string& value) {
    for (int i = 0; i < 300; ++i) {
      if (preference(key) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string waitForOpened() {
    for (int i = 0; i < 300 && !fs::exists(opened()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string text = fs::exists(opened()) ? test::readTextFile(opened()) : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.starts_with("file://") ? text.substr(7) : text;
  }

  // An offer of 3.0 as `archiveKind` (make_update_archives.py) with `extra` lines.
  void offerArchive(const std::string& archiveKind, const Lines& extra = {}, double pace = 0) {
    std::string path = test::commandOutput(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                                           "/tests/pane/update/make_update_archives.py " + dir_.path().string() + " " +
                                           archiveKind);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    const std::string name = fs::path(path).filename().string();
    const std::string data = test::readTextFile(path);
    const std::string servedName = "HalvoAgent." + name.substr(name.find('.') + 1);
    Lines l = offer("3.0", "/dl/" + servedName);
    l.insert(l.end(), {{"INSTALLERNAME", "Install"}, {"HSIZE", "600"}, {"VSIZE", "400"},
                       {"DOWNLOAD_SIZE", std::to_string(data.size())}});
    l.insert(l.end(), extra.begin(), extra.end());
    Value served = file(data);
    if (pace > 0) served.set("pace", pace);
    Value notes = Value::dictionary();
    std::string page = "<h2>What is new in 3.0</h2><p>Faster transfers.</p><img src=\"file:///etc/hostname\">";
    notes.set("data", Bytes(page.begin(), page.end()));
    script({{kScriptPath, updateReply(l)}, {"/dl/" + servedName, served},
            {"/notes.html", notes}});
    downloadName_ = "HalvoAgent_v3.0." + name.substr(name.find('.') + 1);
  }

  test::XvfbDisplay display_;
  test::TempDir dir_, runtime_;
  pid_t harness_ = -1;
  std::string downloadName_;
};

constexpr const char* kUpdatePanel = "^Software Update$";
// An alert whose text column holds a download's path on one line, not some 200 pixels: 50
// average characters of the default font make 350 pixels and more.
constexpr int kReadableAlertWidth = 350;

TEST_F(UpdateUITest, IgnoreAndLaterAreStoredInTheMonitorsPreferences) {
  offerArchive("good");
  start("manual");
  ASSERT_TRUE(focusWindow(kUpdatePanel));
  screenshot("panel");
  auto [width, height] = windowSize(kUpdatePanel);
  EXPECT_GE(width, 600);
  EXPECT_GE(height, 400);
  // No window manager here to enforce it: the panel's size hints say what one would.
  const std::string window = xdotoolOutput("search --onlyvisible --name '" + std::string(kUpdatePanel) + "'");
  const std::string hints =
      test::commandOutput("xprop -display " + display_.name() + " -id " + window.substr(0, window.find('\n')) + " WM_NORMAL_HINTS");
  size_t at = hints.find("minimum size: ");
  ASSERT_NE(at, std::string::npos) << hints;
  int minWidth = 0, minHeight = 0;
  ASSERT_EQ(std::sscanf(hints.c_str() + at, "minimum size: %d by %d", &minWidth, &minHeight), 2);
  EXPECT_GE(minWidth, 600) << "the panel cannot be made smaller";
  EXPECT_GE(minHeight, 400);
  ASSERT_TRUE(press(kUpdatePanel, "alt+i"));
  EXPECT_TRUE(waitForPreference("prefIgnoredUpdateVersionkey", "3.0"));
  TearDown();

  start("manual");  // a manual check still offers the ignored version
  ASSERT_TRUE(press(kUpdatePanel, "alt+l"));
  EXPECT_TRUE(waitForPreference("prefIgnoredUpdateVersionkey", "(none)"));
}

TEST_F(UpdateUITest, DownloadGoesToDownloadsAndTheInstallerIsOpened) {
  offerArchive("good", {{"COPYONINSTALL", "YES"}});
  start("manual");
  ASSERT_TRUE(press(kUpdatePanel, "Return"));
  ASSERT_TRUE(focusWindow("^Download Complete$"));
  screenshot("complete");
  EXPECT_GE(windowSize("^Download Complete$").first, kReadableAlertWidth);
  const std::string file = home() + "/Downloads/" + downloadName_;
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(press("^Download Complete$", "Return"));
  const std::string installer = waitForOpened();
  ASSERT_FALSE(installer.empty());
  EXPECT_TRUE(installer.ends_with("/Install")) << installer;
  EXPECT_TRUE(fs::exists(installer + "/setup.sh")) << "a private copy of the installer";
  EXPECT_EQ(fs::status(fs::path(installer).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// An archive with the release's folder at its top: the installer inside it is opened where
// it was unpacked, in the runtime folder, and that tree goes when the program ends.
TEST_F(UpdateUITest, AnInstallerBelowTheArchivesTopIsOpenedAndItsTreeRemovedAtTheEnd) {
  offerArchive("nested");
  start("manual");
  ASSERT_TRUE(press(kUpdatePanel, "Return"));
  ASSERT_TRUE(press("^Download Complete$", "Return"));
  const std::string installer = waitForOpened();
  ASSERT_FALSE(installer.empty()) << "nothing was opened";
  EXPECT_TRUE(installer.ends_with("/HalvoAgent-3.0/Install")) << installer;
  EXPECT_TRUE(installer.starts_with(runtime_.path().string() + "/")) << installer;
  EXPECT_TRUE(fs::exists(installer + "/setup.sh"));
  TearDown();
  EXPECT_TRUE(fs::is_empty(runtime_.path())) << "the unpacked tree is removed";
}

TEST_F(UpdateUITest, OptionHeldAsksForTheFolderAndAnUntickedBoxIsNotRemembered) {
  offerArchive("good");
  start("manual");
  ASSERT_TRUE(focusWindow(kUpdatePanel));
  const std::string chosen = (dir_ / "chosen").string();
  fs::create_directories(chosen);
  // Alt stays held until the button has fired (it fires a moment after its mnemonic).
  ASSERT_EQ(xdotool("keydown alt key d sleep 1 keyup alt"), 0);
  ASSERT_TRUE(focusWindow("^Download Folder$"));
  screenshot("chooser");
  ASSERT_EQ(xdotool("type --delay 20 '" + chosen + "'"), 0);
  ASSERT_EQ(xdotool("key --delay 80 Return"), 0);
  ASSERT_TRUE(focusWindow("^Download Complete$"));
  EXPECT_TRUE(fs::exists(chosen + "/" + downloadName_));
  EXPECT_TRUE(waitForPreference("prefCustomDownloadFolderKey", "(none)"));
  EXPECT_FALSE(fs::exists(home() + "/Downloads/" + downloadName_));
}

TEST_F(UpdateUITest, AProtectedArchiveAsksForItsPassword) {
  offerArchive("secret", {{"REQPASSWORD", "YES"}}, /*pace=*/0);
  start("manual");
  ASSERT_TRUE(press(kUpdatePanel, "Return"));
  ASSERT_TRUE(press("^Download Complete$", "Return"));
  ASSERT_TRUE(focusWindow("^Update Password$"));
  screenshot("password");
  ASSERT_EQ(xdotool("key --delay 80 Return"), 0);  // OK is disabled while the field is empty
  ASSERT_TRUE(display_.waitSettled()) << "the key was taken";
  ASSERT_TRUE(focusWindow("^Update Password$")) << "still asking";
  ASSERT_EQ(xdotool("type --delay 20 wrong"), 0);
  ASSERT_EQ(xdotool("key --delay 80 Return"), 0);
  ASSERT_TRUE(focusWindow("^Cannot Open the Update$"));
  screenshot("wrong-password");
  EXPECT_GE(windowSize("^Cannot Open the Update$").first, kReadableAlertWidth);
  EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(UpdateUITest, ProgressErrorAndUpToDateWindows) {
  offerArchive("many", {}, /*pace=*/0.3);
  start("manual");
  ASSERT_TRUE(press(kUpdatePanel, "Return"));
  ASSERT_TRUE(focusWindow("^Downloading "));
  screenshot("progress", /*settle=*/false);
  ASSERT_TRUE(press("^Downloading ", "Return"));  // Cancel: the only button
  TearDown();

  script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}});
  start("manual");
  ASSERT_TRUE(focusWindow("^No Update Available$"));
  screenshot("up-to-date");
  TearDown();

  script({});
  start("manual");
  ASSERT_TRUE(focusWindow("^Update Check Failed$"));
  screenshot("error");
  TearDown();
}

TEST_F(UpdateUITest, TheDownloadItemShowsNothingWhenTheLastCheckFoundNothing) {
  script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}});
  const size_t answered = answeredScriptRequests();
  start("download");
  // The check's answer came and what followed it was drawn.
  ASSERT_TRUE(test::waitUntil([&] { return answeredScriptRequests() > answered; }, 60)) << "the quiet check asks";
  ASSERT_TRUE(display_.waitSettled());
  EXPECT_NE(xdotool("search --onlyvisible --name '.'"), 0) << "no window is shown";
}

}  // namespace
}  // namespace ha
