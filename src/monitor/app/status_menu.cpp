#include "monitor/app/status_menu.h"

#include <algorithm>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QWidgetAction>

namespace ha {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool sameEntries(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].text || a[i].bold != b[i].bold) return false;
  return true;
}

constexpr int kEntryMarginX = 12;

// Widest text an entry's line may take: a submenu stays within a third of its screen, so
// that it never hides the menu it opens from.
int lineWidthBudget(const QMenu& submenu) {
  const QScreen* screen = submenu.screen() ? submenu.screen() : QGuiApplication::primaryScreen();
  const int third = screen ? screen->availableGeometry().width() / 3 : 400;
  const QStyle* style = submenu.style();
  const int chrome = 2 * (style->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, &submenu) +
                          style->pixelMetric(QStyle::PM_MenuHMargin, nullptr, &submenu) + kEntryMarginX);
  return std::max(third - chrome, 40);
}

// Each line broken between words to `width`, so that a message reads whole; only a word
// wider than that (a long path, an address) is shortened in its middle.
QString wrappedLines(const QString& text, const QFontMetrics& metrics, int width) {
  QStringList out;
  for (const QString& line : text.split('\n')) {
    QString current;
    for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
      const QString fitted = metrics.elidedText(word, Qt::ElideMiddle, width);
      const QString joined = current.isEmpty() ? fitted : current + ' ' + fitted;
      if (!current.isEmpty() && metrics.horizontalAdvance(joined) > width) {
        out << current;
        current = fitted;
      } else {
        current = joined;
      }
    }
    out << current;
  }
  return out.join('\n');
}

}  // namespace

StatusMenu::StatusMenu(const TextLookup& text) {
  add(menu_, kMenuAgentState, {})->setEnabled(false);
  menu_.addSeparator();
  addSubmenu(kMenuConnections, connections_);
  addSubmenu(kMenuRecentConnections, recentConnections_);
  addSubmenu(kMenuRecentErrors, errors_);
  menu_.addSeparator();
  add(menu_, kMenuStartStop, {}, &onStartStop);
  add(menu_, kMenuPreferences, qs(text("OPEN_PREFERENCES")), &onPreferences);
  menu_.addSeparator();
  addSubmenu(kMenuUpdateAvailable, update_)->setText(qs(text("UPDATE_AVAILABLE")));
  add(update_, kMenuDownloadUpdate, qs(text("DOWNLOAD_VERSION_FMT")), &onDownloadUpdate);
  add(menu_, kMenuNoUpdate, qs(text("CHECK_FOR_UPDATES")), &onCheckForUpdates);
  item(kMenuUpdateAvailable)->setVisible(false);
}

QAction* StatusMenu::add(QMenu& into, int32_t tag, const QString& title, std::function<void()>* action) {
  QAction* item = into.addAction(title);
  item->setObjectName(QString::number(tag));
  if (action)
    QObject::connect(item, &QAction::triggered, [action] {
      if (*action) (*action)();
    });
  items_[tag] = item;
  return item;
}

QAction* StatusMenu::addSubmenu(int32_t tag, QMenu& submenu) {
  QAction* item = menu_.addMenu(&submenu);
  item->setObjectName(QString::number(tag));
  items_[tag] = item;
  return item;
}

QAction* StatusMenu::item(int32_t tag) const {
  auto it = items_.find(tag);
  return it == items_.end() ? nullptr : it->second;
}

void StatusMenu::fill(QMenu& submenu, const std::vector<MenuEntry>& entries) {
  submenu.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) submenu.addSeparator();
    // Texts come from clients and the agent: plain text, no markup, no "&" mnemonics.
    const QString full = qs(entries[i].text);
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(kEntryMarginX, 4, kEntryMarginX, 4);
    QFont font = label->font();
    font.setBold(entries[i].bold);
    label->setFont(font);
    const QString shown = wrappedLines(full, QFontMetrics(font), lineWidthBudget(submenu));
    label->setText(shown);
    if (shown.contains(QChar(0x2026)) && !full.contains(QChar(0x2026)))
      label->setToolTip(full);  // a word was shortened: the tool tip wraps it whole
    // The entry only shows a text: disabled, so that it is never chosen, but in the text
    // colour, as the menu's entries read and not as the greyed ones that cannot be used.
    QPalette palette = label->palette();
    for (auto role : {QPalette::WindowText, QPalette::Text})
      palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    label->setPalette(palette);
    auto* entry = new QWidgetAction(&submenu);
    entry->setDefaultWidget(label);
    entry->setEnabled(false);
    submenu.addAction(entry);
  }
}

void StatusMenu::apply(const StatusMenuContent& content) {
  item(kMenuUpdateAvailable)->setVisible(content.updateItemVisible);
  item(kMenuNoUpdate)->setVisible(!content.updateItemVisible);
  item(kMenuConnections)->setText(qs(content.connectionsTitle));
  item(kMenuRecentConnections)->setText(qs(content.recentConnectionsTitle));
  item(kMenuAgentState)->setText(qs(content.agentStateLine));
  item(kMenuRecentErrors)->setText(qs(content.errorsTitle));
  item(kMenuRecentErrors)->setVisible(content.errorsVisible);
  item(kMenuStartStop)->setText(qs(content.startStopTitle));
  item(kMenuStartStop)->setEnabled(content.startStopEnabled);
  if (!everApplied_ || !sameEntries(content.connections, shown_.connections)) fill(connections_, content.connections);
  if (!everApplied_ || !sameEntries(content.recentConnections, shown_.recentConnections))
    fill(recentConnections_, content.recentConnections);
  if (!everApplied_ || !sameEntries(content.errors, shown_.errors)) fill(errors_, content.errors);
  shown_ = content;
  everApplied_ = true;
}

}  // namespace ha
