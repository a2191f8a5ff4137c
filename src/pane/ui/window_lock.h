#pragma once
// The settings window's lock: the padlock button (its title says what the lock keeps from
// this user), the alert when an unlock failed, and the timer that asks again, without
// interaction, whether the lock may stay open.
//
// Qt's thread only.
#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

class QPushButton;

namespace ha {

class WindowSheets;

// The lock as the window sees it (the secure-tool client's authorization in the program).
class PaneLock {
 public:
  virtual ~PaneLock() = default;
  virtual bool isAuthenticated() const = 0;
  virtual int authorize() = 0;  // 0 when unlocked; the lock's state shows it either way
  virtual void deauthorize() = 0;
  virtual void updateStatus() = 0;  // asks without interaction (the 60-second timer)
  // Set by the window; called when the lock opens or closes.
  std::function<void()> didAuthorize;
  std::function<void()> didDeauthorize;
};

class WindowLock : public QObject {
 public:
  // `changed` runs when the lock opens or closes.
  WindowLock(PaneLock& lock, QPushButton* button, WindowSheets& sheets, std::function<std::string(const char*)> text,
             int statusMilliseconds, std::function<void()> changed);
  ~WindowLock() override;

  bool unlocked() const { return lock_.isAuthenticated(); }
  // The button's title and padlock; `readableWhileLocked`: the settings show without the tool.
  void showState(bool readableWhileLocked);

 private:
  void showUnlockFailure(int result);

  PaneLock& lock_;
  QPushButton* button_;
  WindowSheets& sheets_;
  std::function<std::string(const char*)> text_;
  QTimer statusTimer_;
};

}  // namespace ha
