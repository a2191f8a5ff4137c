#pragma once
// Closing the settings window: a close asked for while a sheet is open or the switch is busy
// waits for them to end, then closes; a close that goes ahead leaves the window (the fields
// stored, the lock closed, the change posted: the window's `leave`).
//
// Qt's thread only.
#include <functional>

namespace ha {

class WindowClosing {
 public:
  struct Hooks {
    std::function<bool()> busy;   // a sheet is open or the switch busy
    std::function<void()> leave;  // what a close does
    std::function<void()> close;  // closes the window again
  };
  explicit WindowClosing(Hooks hooks) : hooks_(std::move(hooks)) {}

  void shown() { selected_ = true; }
  // A close asked for: true when it may go ahead (and the window has been left).
  bool closeAsked() {
    if (hooks_.busy()) {
      deferred_ = true;  // answered when the sheet, or the start or stop, ends
      return false;
    }
    if (selected_) {
      selected_ = false;
      hooks_.leave();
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
};

}  // namespace ha
