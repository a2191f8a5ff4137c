#pragma once
// The window's lock as the program makes it: the secure-tool client's authorization.
#include "pane/core/secure_tool_interface.h"
#include "pane/ui/settings_pane.h"

namespace ha {

class SecureToolLock : public PaneLock, public HSASecureToolInterface::Delegate {
 public:
  explicit SecureToolLock(HSASecureToolInterface& tool) : tool_(tool) { tool_.setDelegate(this); }
  ~SecureToolLock() override { tool_.setDelegate(nullptr); }
  bool isAuthenticated() const override { return tool_.isAuthenticated(); }
  int authorize() override { return tool_.createAuthView().authorize(); }
  void deauthorize() override { tool_.deauthorize(); }
  void updateStatus() override { tool_.createAuthView().updateStatus(); }
  void didAuthorize(HSASecureToolInterface&) override {
    if (PaneLock::didAuthorize) PaneLock::didAuthorize();
  }
  void didDeauthorize(HSASecureToolInterface&) override {
    if (PaneLock::didDeauthorize) PaneLock::didDeauthorize();
  }

 private:
  HSASecureToolInterface& tool_;
};

}  // namespace ha
