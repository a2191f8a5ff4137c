#pragma once
// A virtual X display for one test: Xvfb on a display number it picks itself (-displayfd),
// without a window manager, ended with the object. Programs under test get its name in
// DISPLAY; xdotool drives their windows with XTEST key events.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/command_output.h"
#include "support/wait_until.h"

namespace ha::test {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The write end stays open across exec under its own number: Xvfb writes the display there.
      fcntl(ends[1], F_SETFD, 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(ends[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    std::string number;
    char c;
    // Xvfb writes the number once it accepts clients.
    while (read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    close(ends[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // Whether the screen stopped changing: two captures in a row are the same, so that what a
  // key or a click started has been drawn, however late a loaded machine draws it.
  bool waitSettled(double seconds = 20) const {
    std::string last;
    return waitUntil(
        [&] {
          std::string now = commandOutput("DISPLAY=" + name_ + " import -window root -depth 8 rgb:- 2>/dev/null | md5sum");
          const bool same = now == last;
          last = now;
          return same;
        },
        seconds);
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace ha::test
