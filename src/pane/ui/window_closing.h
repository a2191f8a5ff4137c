#pragma once
// Closing the settings window: a close asked for while a sheet is open or the switch is busy
// waits for them to end, then closes; a close that goes ahead leaves the window first (the
// fields stored, the lock closed, the change posted: the window's `leave`, whose writes run
// off Qt's thread), and closes when that has ended.
//
// Qt's thread only.
#include <functional>

namespace ha {

class WindowClosing {
 public:
  struct Hooks {
    std::function<bool()> busy;   // a sheet is open or the switch busy
    std::function<void(std::function<void()> left)> leave;  // what a close does; `left` when done
    std::function<void()> close;  // closes the window again
  };
  explicit WindowClosing(Hooks hooks) : hooks_(std::move(hooks)) {}

  void shown() { selected_ = true; }
  // A close asked for: true when it may go ahead (the window has been left).
  bool closeAsked() {
    if (hooks_.busy()) {
      deferred_ = true;  // answered when the sheet, or the start or stop, ends
      return false;
    }
    if (leaving_) return false;
    if (selected_) {
      selected_ = false;
      leaving_ = true;
      hooks_.leave([this] {
        leaving_ = false;
        hooks_.close();
      });
      return false;
    }
    return true;
  }
  // A sheet, a start or a stop has ended.
  void closeIfDeferred() {
    if (!deferred_ || hooks_.busy()) return;
    deferred_ = false;
    hooks_.close();
  }

 private:
  Hooks hooks_;
  bool deferred_ = false;
  bool selected_ = false;
  bool leaving_ = false;  // the leave's writes are on their way
};

}  // namespace ha
