#pragma once
// The WAN group's tests as the window shows them: the router test and the dynamic-DNS test
// (wan_tests.h) behind their buttons, and the warning icons, whose click shows the last
// test's detailed message.
//
// Qt's thread only.
#include <functional>
#include <memory>
#include <string>

#include "pane/ui/settings_window_layout.h"
#include "pane/ui/wan_tests.h"

class QWidget;

namespace ha {

class WanTestButtons {
 public:
  // `alert` shows a title and message (string-table keys).
  WanTestButtons(WanTestHooks hooks, const SettingsWindowParts& parts, VLNPortMapper* mapper, RunLoop* mapperLoop,
                 std::function<std::unique_ptr<VLDDNSUpdater>(uint16_t tag, RunLoop& loop)> makeDDNSUpdater,
                 std::function<void(const std::string& titleKey, const std::string& messageKey)> alert,
                 QWidget* context);

  RouterTest& router() { return *router_; }
  DynamicDNSTest& dynamicDNS() { return *dynamicDNS_; }
  // A test's button waits for its result.
  bool routerRunning() const { return router_->running(); }
  bool dynamicDNSRunning() const { return dynamicDNS_->running(); }

 private:
  std::unique_ptr<RouterTest> router_;
  std::unique_ptr<DynamicDNSTest> dynamicDNS_;
  // The last test's result (string-table keys).
  std::string lastTitle_, lastMessage_;
};

}  // namespace ha
