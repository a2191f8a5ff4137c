/*
 * Creates the two WAN tests, starts them from their buttons and keeps the last result for the
 * warning icons. A test reports its title and message keys through hooks.result, and a click on an
 * icon hands the stored pair to alert. Both tests share that one pair, so a later result replaces
 * an earlier one.
 */
#include "pane/ui/wan_test_buttons.h"

#include <QPushButton>

#include "pane/ui/clickable_icon_image_view.h"

namespace ha {

WanTestButtons::WanTestButtons(WanTestHooks hooks, const SettingsWindowParts& parts, VLNPortMapper* mapper,
                               RunLoop* mapperLoop,
                               std::function<std::unique_ptr<VLDDNSUpdater>(uint16_t, RunLoop&)> makeDDNSUpdater,
                               std::function<void(const std::string&, const std::string&)> alert, QWidget* context) {
  // Must be set before the hooks are handed to the tests, which get them by value. The lambda
  // holds `this`, as the connections below do, so this object has to stay at its address.
  hooks.result = [this](const char* titleKey, const char* messageKey) {
    lastTitle_ = titleKey;
    lastMessage_ = messageKey;
  };
  router_ = std::make_unique<RouterTest>(hooks, mapper, mapperLoop, parts.testRouter, parts.wanPort, parts.routerRow);
  dynamicDNS_ = std::make_unique<DynamicDNSTest>(hooks, std::move(makeDDNSUpdater), parts.testDDNS, parts.ddnsRow);
  QObject::connect(parts.testRouter, &QPushButton::clicked, context, [this] { router_->start(); });
  QObject::connect(parts.testDDNS, &QPushButton::clicked, context, [this] { dynamicDNS_->start(); });
  for (ClickableIconImageView* icon : parts.warnIcons)
    QObject::connect(icon, &ClickableIconImageView::action, context, [this, alert] {
      if (!lastTitle_.empty()) alert(lastTitle_, lastMessage_);
    });
}

}  // namespace ha
