#pragma once
// The status menu, built in this one place: its items carry their tags as object names
// (see StatusMenuTag), apply() fills them from the contents worked out for a snapshot.
// The update interface hooks in through item 101 (shown while an update is available, its
// submenu holding 104, the download) and item 108 (shown otherwise, the manual check).
#include <QAction>
#include <QMenu>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "monitor/status_menu_content.h"

namespace ha {

class StatusMenu {
 public:
  // `text` gives the translated texts of the menu's fixed items.
  explicit StatusMenu(const TextLookup& text);

  QMenu* menu() { return &menu_; }
  QMenu* connectionsMenu() { return &connections_; }
  QMenu* recentConnectionsMenu() { return &recentConnections_; }
  QMenu* errorsMenu() { return &errors_; }
  // The item of a tag; null for an unknown tag.
  QAction* item(int32_t tag) const;

  // Titles, visibility and submenu entries. A submenu is rebuilt only when its entries
  // changed, so that one the user is looking at keeps its place.
  void apply(const StatusMenuContent& content);

  // Actions of the items; each does nothing until set.
  std::function<void()> onStartStop;
  std::function<void()> onPreferences;
  std::function<void()> onCheckForUpdates;  // 108
  std::function<void()> onDownloadUpdate;   // 104

 private:
  QAction* add(QMenu& into, int32_t tag, const QString& title, std::function<void()>* action = nullptr);
  QAction* addSubmenu(int32_t tag, QMenu& submenu);
  static void fill(QMenu& submenu, const std::vector<MenuEntry>& entries);

  QMenu menu_;
  QMenu connections_, recentConnections_, errors_, update_;
  std::map<int32_t, QAction*> items_;
  StatusMenuContent shown_;
  bool everApplied_ = false;
};

}  // namespace ha
