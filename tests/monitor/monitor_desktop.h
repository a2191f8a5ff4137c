#pragma once
// The desktop of a monitor test: a virtual X display, the trayer panel as the tray host,
// the tray icon found in the window tree and read back from its pixels, keys and clicks
// through XTEST (xdotool), screenshots (ImageMagick's import) kept in
// <build>/tests/monitor-screenshots/ for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../agent/agent_process.h"
#include "support/command_output.h"
#include "support/test_paths.h"
#include "support/xvfb_display.h"

namespace ha::test {

inline int run(const std::string& command) { return std::system(command.c_str()); }

// What the tray icon shows, told apart by its colours (resources/HAMStatusBar_*.png).
enum class Shown { Nothing, Running, Stopped, Connections, Errors, UpdateRunning, UpdateStopped, Other };

inline const char* shownName(Shown s) {
  switch (s) {
    case Shown::Nothing: return "nothing";
    case Shown::Running: return "running";
    case Shown::Stopped: return "stopped";
    case Shown::Connections: return "connections";
    case Shown::Errors: return "errors";
    case Shown::UpdateRunning: return "update (running)";
    case Shown::UpdateStopped: return "update (stopped)";
    default: return "other";
  }
}

class MonitorDesktop {
 public:
  MonitorDesktop() : shots_(std::string(HA_BINARY_DIR) + "/tests/monitor-screenshots") {
    std::filesystem::create_directories(shots_);
  }
  ~MonitorDesktop() {
    if (trayer_ > 0) {
      kill(trayer_, SIGKILL);
      waitpid(trayer_, nullptr, 0);
    }
  }
  MonitorDesktop(const MonitorDesktop&) = delete;
  MonitorDesktop& operator=(const MonitorDesktop&) = delete;

  // A program with a small environment and its output in `log`.
  static pid_t spawn(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& log) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      FILE* out = fopen(log.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  void startTrayer() {
    trayer_ = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                     "32", "--SetDockType", "false"},
                    {{"DISPLAY", display_.name()}, {"PATH", "/usr/bin:/bin"}}, "/dev/null");
  }

  // The tray icon's window inside the panel: "+x+y" of its absolute position, or nothing
  // while it is not embedded.
  std::optional<std::pair<int, int>> iconPosition() {
    std::istringstream tree(commandOutput("DISPLAY=" + display_.name() + " xwininfo -root -tree"));
    std::string line;
    while (std::getline(tree, line)) {
      if (line.find("\"HalvoAgent Monitor\": (\"HalvoAgent Monitor\"") == std::string::npos) continue;
      int w, h, x, y, ax, ay;
      size_t at = line.find(")  ");
      if (at != std::string::npos && sscanf(line.c_str() + at + 3, "%dx%d+%d+%d +%d+%d", &w, &h, &x, &y, &ax, &ay) == 6 &&
          ax >= 0 && ay >= 0)
        return std::make_pair(ax + w / 2, ay + h / 2);
    }
    return std::nullopt;
  }

  void screenshot(const std::string& name) { run("DISPLAY=" + display_.name() + " import -window root " + shots_ + "/" + name + ".png"); }

  // What the 16x16 pixels around the icon's centre show.
  Shown shown() {
    auto at = iconPosition();
    if (!at) return Shown::Nothing;
    std::string pixels = commandOutput("DISPLAY=" + display_.name() + " import -window root -crop 16x16+" +
                                       std::to_string(at->first - 8) + "+" + std::to_string(at->second - 8) +
                                       " -depth 8 txt:- 2>/dev/null");
    int green = 0, red = 0, white = 0, grey = 0, blue = 0;
    // The white shape's extent: the connections link is wide, the update arrow tall.
    int whiteLeft = 16, whiteRight = -1, whiteTop = 16, whiteBottom = -1;
    std::istringstream lines(pixels);
    std::string line;
    while (std::getline(lines, line)) {
      int x, y, r, g, b;
      if (sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5) continue;
      if (g > 120 && r < 100 && b < 120) ++green;
      else if (r > 170 && g < 90 && b < 90) ++red;
      else if (b > 150 && r < 100 && g < 160) ++blue;
      else if (r > 235 && g > 235 && b > 235) {
        ++white;
        whiteLeft = std::min(whiteLeft, x), whiteRight = std::max(whiteRight, x);
        whiteTop = std::min(whiteTop, y), whiteBottom = std::max(whiteBottom, y);
      } else if (std::abs(r - g) < 12 && std::abs(g - b) < 12 && r > 110 && r < 160) ++grey;
    }
    if (red > 20) return Shown::Errors;
    if (green > 20 && white > 8)
      return whiteBottom - whiteTop > whiteRight - whiteLeft ? Shown::UpdateRunning : Shown::Connections;
    if (green > 20) return Shown::Running;
    if (grey > 8 && blue > 8) return Shown::UpdateStopped;
    if (grey > 8) return Shown::Stopped;
    return Shown::Other;
  }

  bool waitShown(Shown wanted) {
    return waitUntil([&] { return shown() == wanted; }, 20);
  }

  // X queues the keys in order, so the next keys need no wait; a screenshot waits until the
  // screen settled.
  void keys(const std::string& sequence) {
    run("DISPLAY=" + display_.name() + " xdotool key --delay 150 " + sequence);
    EXPECT_TRUE(display_.waitSettled()) << "the menu draws";
  }
  // How many windows are shown now: each open menu adds one.
  size_t shownWindows() {
    std::istringstream ids(
        commandOutput("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '' 2>/dev/null"));
    size_t n = 0;
    for (std::string line; std::getline(ids, line);) n += !line.empty();
    return n;
  }
  // Clicks the icon and waits until its menu shows, however late a loaded machine maps it,
  // and is drawn.
  void openMenu() {
    auto at = iconPosition();
    ASSERT_TRUE(at);
    withoutMenus_ = shownWindows();
    run("DISPLAY=" + display_.name() + " xdotool mousemove " + std::to_string(at->first) + " " +
        std::to_string(at->second) + " click 1");
    ASSERT_TRUE(waitUntil([&] { return shownWindows() > withoutMenus_; }, 20)) << "the menu opens";
    EXPECT_TRUE(display_.waitSettled()) << "the menu draws";
  }
  void closeMenus() {
    keys("Escape Escape Escape");
    EXPECT_TRUE(waitUntil([&] { return shownWindows() <= withoutMenus_; }, 20)) << "the menus close";
  }

  // How many colours the window shows: one while it is not painted yet.
  size_t windowColours(const std::string& window) {
    std::map<std::string, int> g;
    std::istringstream geometry(
        commandOutput("DISPLAY=" + display_.name() + " xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
    for (std::string line; std::getline(geometry, line);)
      if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    if (g["WIDTH"] <= 0 || g["HEIGHT"] <= 0) return 0;
    const std::string colours = commandOutput(
        "DISPLAY=" + display_.name() + " import -window root -crop " + std::to_string(g["WIDTH"]) + "x" +
        std::to_string(g["HEIGHT"]) + "+" + std::to_string(g["X"]) + "+" + std::to_string(g["Y"]) +
        " -format %k info: 2>/dev/null");
    return size_t(std::atol(colours.c_str()));
  }

  // Whether a window's own background (a pixel just inside its top left corner) is dark.
  bool windowBackgroundIsDark(const std::string& window) {
    int x = -1, y = -1;
    std::istringstream geometry(
        commandOutput("DISPLAY=" + display_.name() + " xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
    for (std::string line; std::getline(geometry, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    std::string pixel = commandOutput("DISPLAY=" + display_.name() + " import -window root -crop 1x1+" +
                                      std::to_string(x + 3) + "+" + std::to_string(y + 3) + " -depth 8 txt:- 2>/dev/null");
    int r = 255, g = 255, b = 255;
    size_t at = pixel.find(": (");
    if (at != std::string::npos) sscanf(pixel.c_str() + at + 3, "%d,%d,%d", &r, &g, &b);
    return (r + g + b) / 3 < 128;
  }

 protected:
  XvfbDisplay display_;
  std::string shots_;
  size_t withoutMenus_ = 0;  // windows shown before the last openMenu()
  pid_t trayer_ = -1;
};

}  // namespace ha::test
