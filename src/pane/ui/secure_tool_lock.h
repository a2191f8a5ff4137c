#pragma once
// The window's lock as the program makes it: the secure-tool client's authorization. A tool
// run on another thread (the switch's) may open or close the lock there: the window hears of
// it on Qt's thread.
#include <QCoreApplication>
#include <QThread>

#include "pane/core/secure_tool_interface.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/settings_pane.h"

namespace ha {

class SecureToolLock : public PaneLock, public HSASecureToolInterface::Delegate {
 public:
  explicit SecureToolLock(HSASecureToolInterface& tool) : tool_(tool) { tool_.setDelegate(this); }
  ~SecureToolLock() override { tool_.setDelegate(nullptr); }
  bool isAuthenticated() const override { return tool_.isAuthenticated(); }
  // A right granted already when the client's view is made unlocks it without a change the
  // view would announce: the window hears of it here, once.
  int authorize() override {
    const int result = tool_.createAuthView().authorize();
    if (tool_.isAuthenticated() && !announcedUnlocked_) didAuthorize(tool_);
    return result;
  }
  void deauthorize() override { tool_.deauthorize(); }
  void updateStatus() override { tool_.createAuthView().updateStatus(); }
  void didAuthorize(HSASecureToolInterface&) override {
    onQtThread([this] {
      announcedUnlocked_ = true;
      if (PaneLock::didAuthorize) PaneLock::didAuthorize();
    });
  }
  void didDeauthorize(HSASecureToolInterface&) override {
    onQtThread([this] {
      announcedUnlocked_ = false;
      if (PaneLock::didDeauthorize) PaneLock::didDeauthorize();
    });
  }

 private:
  static void onQtThread(std::function<void()> fn) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
      fn();
    else
      postToQtThread(std::move(fn));
  }

  HSASecureToolInterface& tool_;
  bool announcedUnlocked_ = false;
};

}  // namespace ha
