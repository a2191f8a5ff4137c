#pragma once
// HSASecureToolInterface: the one object through which the settings application and the
// monitor ask the helper tool for root's work. It keeps the lock (PolkitAuthorization),
// finds the installed tool, validates a task before anything runs, runs the tool once per
// task and answers its reply. Each call blocks until the tool has ended; one thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "pane/core/polkit_authorization.h"
#include "pane/core/secure_tool_runner.h"

namespace ha {

class HSASecureToolInterface : public SecureToolRunner {
 public:
  // Told when the lock opens or closes (the settings application's lock button).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void didAuthorize(HSASecureToolInterface&) {}
    virtual void didDeauthorize(HSASecureToolInterface&) {}
  };

  struct Options {
    // Finds the tool to run: 0 and its path, or an error (MoreSecCopyHelperToolURLAndCheck).
    std::function<int(std::string*)> findTool;
    // The system beep: no tool can run here.
    std::function<void()> beep;
    std::string right;  // default kHelperToolRight
  };

  HSASecureToolInterface();
  explicit HSASecureToolInterface(Options options);
  ~HSASecureToolInterface() override;
  HSASecureToolInterface(const HSASecureToolInterface&) = delete;
  HSASecureToolInterface& operator=(const HSASecureToolInterface&) = delete;

  // The process-wide instance, made on first use.
  static HSASecureToolInterface& sharedInstance();

  Delegate* delegate() const { return delegate_; }
  void setDelegate(Delegate* delegate) { delegate_ = delegate; }  // not owned

  // The lock, made (and its status asked) on first use.
  PolkitAuthorization& createAuthView();
  void authorize() { createAuthView().authorize(); }
  void deauthorize();
  bool isAuthenticated() const { return view_ && view_->isUnlocked(); }

  std::optional<Value> performCommandAuthenticated(const Value& task, bool useAuthorizationView) override;

 private:
  Options options_;
  std::unique_ptr<PolkitAuthorization> view_;
  Delegate* delegate_ = nullptr;
};

}  // namespace ha
