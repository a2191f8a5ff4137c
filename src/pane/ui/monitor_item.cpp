/*
 * Ties a check box to an autostart entry and a running program: ticking it adds the entry and
 * launches the program, unticking it removes the entry and posts quit requests on a timer until
 * the program stops or the time limit passes.
 */
#include "pane/ui/monitor_item.h"

#include <QCheckBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/console_log.h"
#include "pane/core/monitor_login_item.h"
#include "platform/login_items.h"

namespace ha {

MonitorItem::MonitorItem(MonitorItemHooks hooks, QCheckBox* checkbox) : hooks_(std::move(hooks)), checkbox_(checkbox) {
  QObject::connect(checkbox_, &QCheckBox::clicked, checkbox_, [this] { showMonitorInMenuBarCheckboxClicked(); });
}

bool MonitorItem::loginWindowEntryExistsFor(const std::string& path) const {
  std::error_code ec;
  // With an error code, a missing or unreadable folder gives an empty range instead of an
  // exception, so the answer is false.
  for (const auto& item : std::filesystem::directory_iterator(hooks_.autostartFolder, ec)) {
    if (item.path().extension() != ".desktop" || !item.is_regular_file(ec)) continue;
    std::ifstream in(item.path());
    std::stringstream text;
    text << in.rdbuf();
    DesktopEntry entry = parseDesktopEntry(text.str());
    // A hidden entry counts as absent.
    if (!entry.hidden && entry.program == path) return true;
  }
  return false;
}

void MonitorItem::showMonitorInMenuBarCheckboxClicked() {
  const std::string& path = hooks_.monitorProgramPath;
  const bool running = hooks_.monitorRunning && hooks_.monitorRunning();
  const bool listed = loginWindowEntryExistsFor(path);
  if (checkbox_->isChecked()) {
    if (!listed && !addLoginWindowEntryFor(hooks_.autostartFolder, path))
      logError("The monitor's login item could not be written in %s", hooks_.autostartFolder.c_str());
    if (!running && hooks_.launchApplication) hooks_.launchApplication(path);
  } else {
    if (listed) removeLoginWindowEntryFor(hooks_.autostartFolder, path);
    // The flag keeps a second untick from starting another chain of requests.
    if (running && hooks_.postMonitorQuit && !askingToQuit_) {
      askingToQuit_ = true;
      askToQuit(std::chrono::steady_clock::now());
    }
  }
  hooks_.refreshControlStates();
}

void MonitorItem::askToQuit(std::chrono::steady_clock::time_point since) {
  hooks_.postMonitorQuit();
  // The first request's time is passed along, so the limit covers the whole chain: 10 seconds at
  // 100 ms allow about 100 requests.
  QTimer::singleShot(kAskAgainMilliseconds, checkbox_, continuations_.guard([this, since] {
    const std::chrono::duration<double> asked = std::chrono::steady_clock::now() - since;
    if (hooks_.monitorRunning() && asked.count() <= hooks_.monitorQuitLimitSeconds) return askToQuit(since);
    askingToQuit_ = false;
  }));
}

}  // namespace ha
