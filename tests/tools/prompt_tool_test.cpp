// labels: integration
// The prompt tool on a virtual X display without a window manager: its alert is found by
// its title and answered with real key presses (XTEST through xdotool); without a display
// it answers 2 at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../agent/agent_process.h"
#include "base/plist.h"
#include "support/command_output.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

struct Alert {
  const char* word;
  const char* titleKey;
};
constexpr Alert kAlerts[] = {{"appRunning", "APP_STILL_RUNNING_TITLE"}, {"openPrefs", "OPEN_SYSTEM_PREFERENCES_TITLE"}};

// The shipped English text of a key, read by the test itself.
std::string shippedText(const std::string& key) {
  auto table = readPropertyListFile(std::string(HA_SOURCE_DIR) + "/resources/en.lproj/PromptTool.plist");
  const Value* text = table ? table->find(key) : nullptr;
  return text ? text->stringValue() : "";
}

class PromptToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready()) << "Xvfb did not start";
    fs::create_directories(runtime_.path());
    chmod(runtime_.path().c_str(), 0700);
  }

  // The tool with a small environment: `overrides` set or, with an empty value, removed.
  pid_t start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides = {}) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"DISPLAY", display_.name()},
                                              {"XDG_RUNTIME_DIR", runtime_.path().string()},
                                              {"HALVOAGENT_SYSROOT", root_.path()}};
    for (const auto& [name, value] : overrides) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    std::vector<std::string> argv = {HA_PROMPT_TOOL}, envText;
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // The exit status once the tool ended (a minute at most: it is killed then).
  std::optional<int> finish(pid_t pid) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

  int xdotool(const std::string& arguments) {
    return std::system(("DISPLAY=" + display_.name() + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
  }

  // xdotool's pattern for a window titled exactly `title`.
  static std::string titlePattern(const std::string& title) {
    std::string pattern = "^";
    for (char c : title) pattern += std::string(std::strchr(".?*+()[]{}|^$\\", c) ? "\\" : "") + c;
    return pattern + "$";
  }

  // Waits for the shown window titled exactly `title` and gives it the keyboard focus.
  bool focusWindow(const std::string& title) {
    return xdotool("search --sync --onlyvisible --name '" + titlePattern(title) + "' windowfocus --sync") == 0;
  }

  // Types `keys` into the focused window: XTEST events, as from a keyboard. A window just
  // mapped may refuse the focus for a moment on a busy machine: asked again until it takes it.
  bool answer(const std::string& title, const std::string& keys) {
    return waitUntil([&] { return focusWindow(title); }, 30) && xdotool("key --delay 50 " + keys) == 0;
  }

  XvfbDisplay display_;
  TempRoot root_{true};
  TempDir runtime_;
};

TEST_F(PromptToolTest, EachAlertAnswersWithTheButtonChosenByKey) {
  struct Case {
    const char* keys;
    int status;
  } cases[] = {
      {"Return", 0},
      {"Tab space", 1},
      {"Escape", 1},  // Escape cancels: the answer that does not go on
  };
  for (const Alert& alert : kAlerts) {
    const std::string title = shippedText(alert.titleKey);
    ASSERT_FALSE(title.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(alert.word) + ": " + c.keys);
      pid_t tool = start({alert.word});
      EXPECT_TRUE(answer(title, c.keys)) << "no alert titled " << title;
      EXPECT_EQ(finish(tool), c.status);
    }
  }
}

// The alerts as a user sees them, kept for review in the test's scratch folder when it has
// one (HA_TEST_TMP): prompt-<word>.png.
TEST_F(PromptToolTest, ScreenshotsOfBothAlerts) {
  const char* scratch = getenv("HA_TEST_TMP");
  if (!scratch) GTEST_SKIP() << "no HA_TEST_TMP to keep screenshots in";
  fs::create_directories(scratch);
  for (const Alert& alert : kAlerts) {
    const std::string title = shippedText(alert.titleKey);
    pid_t tool = start({alert.word});
    ASSERT_TRUE(focusWindow(title));
    std::string shot = std::string(scratch) + "/prompt-" + alert.word + ".png";
    EXPECT_EQ(std::system(("import -display " + display_.name() + " -window root '" + shot + "' 2>/dev/null").c_str()),
              0);
    EXPECT_TRUE(answer(title, "Return"));
    EXPECT_EQ(finish(tool), 0);
    EXPECT_GT(fs::file_size(shot), 1000u);
  }
}

// Under a window manager (openbox, whose title bar holds the title beside an icon and three
// buttons), each alert is wide enough for its whole title: the title was once cut
// ("HalvoAg… running"). The title's width is measured in openbox's title font (sans 8 bold)
// by ImageMagick; the screenshots are kept in HA_TEST_TMP when it is set
// (prompt-<word>-openbox.png).
TEST_F(PromptToolTest, UnderOpenboxEachTitleBarHoldsTheWholeTitle) {
  ASSERT_EQ(::access("/usr/bin/openbox", X_OK), 0) << "openbox is in scripts/packages.txt";
  const pid_t openbox = fork();
  if (openbox == 0) {
    setenv("DISPLAY", display_.name().c_str(), 1);
    execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct EndOpenbox {
    pid_t pid;
    ~EndOpenbox() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } endOpenbox{openbox};
  // Openbox owns the screen's window-manager selection once it runs.
  ASSERT_TRUE(waitUntil([&] { return commandOutput("DISPLAY=" + display_.name() + " xprop -root _NET_SUPPORTING_WM_CHECK")
                                         .find("window id") != std::string::npos; }, 30));
  const char* scratch = getenv("HA_TEST_TMP");
  for (const Alert& alert : kAlerts) {
    SCOPED_TRACE(alert.word);
    const std::string title = shippedText(alert.titleKey);
    pid_t tool = start({alert.word});
    ASSERT_TRUE(waitUntil([&] { return focusWindow(title); }, 30));
    // The alert's window, once openbox framed it (it then tells the frame's extents).
    std::string window;
    ASSERT_TRUE(waitUntil([&] {
      std::istringstream ids(commandOutput("DISPLAY=" + display_.name() + " xdotool search --name '" + titlePattern(title) + "'"));
      for (std::string id; std::getline(ids, id);)
        if (commandOutput("DISPLAY=" + display_.name() + " xprop -id " + id + " _NET_FRAME_EXTENTS").find('=') !=
            std::string::npos)
          return !(window = id).empty();
      return false;
    }, 30)) << "openbox framed no window titled " << title;
    const std::string geometry = commandOutput("DISPLAY=" + display_.name() + " xdotool getwindowgeometry --shell " + window);
    const size_t at = geometry.find("WIDTH=");
    ASSERT_NE(at, std::string::npos) << geometry;
    const int width = std::atoi(geometry.c_str() + at + 6);
    const int titleWidth = std::atoi(commandOutput("convert -density 96 -font DejaVu-Sans-Bold -pointsize 8 label:'" + title +
                                                   "' -format %w info:").c_str());
    ASSERT_GT(titleWidth, 0);
    // The icon and three buttons take 16 pixels each, with their gaps and the edges about 32 more.
    EXPECT_GE(width, titleWidth + 4 * 16 + 32) << title << ": the window is " << width << " pixels wide";
    if (scratch) {
      fs::create_directories(scratch);
      std::system(("import -display " + display_.name() + " -window root '" + scratch + "/prompt-" + alert.word +
                   "-openbox.png' 2>/dev/null").c_str());
    }
    EXPECT_TRUE(answer(title, "Escape"));
    EXPECT_EQ(finish(tool), 1);
  }
}

// A word of another version, from an uninstaller: no question, the default answer. (No word
// or an option is a usage error: command_lines_test.cpp.)
TEST_F(PromptToolTest, OtherWordsShowNothingAndAnswerTheDefault) {
  // No key is sent: an alert would keep the tool waiting.
  EXPECT_EQ(finish(start({"x"})), 0);
}

TEST_F(PromptToolTest, WithoutADisplayTheToolAnswersTwo) {
  // A display whose server has ended.
  std::optional<XvfbDisplay> ended;
  ended.emplace();
  ASSERT_TRUE(ended->ready());
  const std::string deadDisplay = ended->name();
  ended.reset();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no DISPLAY, no WAYLAND_DISPLAY", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
      {"a dead DISPLAY", {{"DISPLAY", deadDisplay}}},
      {"a Wayland socket that is not there, no DISPLAY", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-9"}}},
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"minimal with options", {{"QT_QPA_PLATFORM", "minimal:enable_fonts"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Alert& alert : kAlerts) EXPECT_EQ(finish(start({alert.word}, c.env)), 2);
  }
}

}  // namespace
}  // namespace ha::test
