// labels: unit
// The status menu's submenus as Qt lays them out (offscreen): entries carry text that
// clients chose, which must not push a submenu across the screen. A picture of the errors
// submenu is kept in <build>/tests/monitor-screenshots/ for a person to look at.
#include "monitor/app/status_menu.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidgetAction>
#include <filesystem>
#include <string>

#include "../pane/offscreen_application.h"
#include "support/test_paths.h"

namespace ha {
namespace {

std::string keyText(const std::string& key) { return key; }

// The label of the submenu's only entry.
QLabel* onlyEntry(QMenu& submenu) {
  for (QAction* a : submenu.actions())
    if (auto* w = qobject_cast<QWidgetAction*>(a)) return qobject_cast<QLabel*>(w->defaultWidget());
  return nullptr;
}

TEST(StatusMenuTest, ALongErrorIsShortenedInTheMiddleToAThirdOfTheScreenWithTheWholeTextAsToolTip) {
  test::ensureOffscreenApplication();
  const std::string head = "Client error at the start:", tail = "what matters is at the end";
  std::string message = head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(message.size(), 1024u);
  struct Case {
    const char* name;
    std::string error;
    bool shortened;
  };
  const Case cases[] = {{"1,024 bytes", message, true}, {"a short line", "Disk full", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusMenu menu(keyText);
    StatusMenuContent content;
    content.errorsVisible = true;
    content.errors = {{c.error + "\n14 Dec 2026 06:00:00", true}};
    menu.apply(content);
    QMenu& errors = *menu.errorsMenu();
    errors.adjustSize();
    const int third = QGuiApplication::primaryScreen()->availableGeometry().width() / 3;
    EXPECT_LE(errors.sizeHint().width(), third);
    QLabel* label = onlyEntry(errors);
    ASSERT_NE(label, nullptr);
    const QString firstLine = label->text().split('\n').at(0);
    const QString full = QString::fromStdString(c.error);
    if (c.shortened) {
      EXPECT_TRUE(firstLine.startsWith(QString::fromStdString(head.substr(0, 6)))) << firstLine.toStdString();
      EXPECT_TRUE(firstLine.endsWith(QString::fromStdString(tail.substr(tail.size() - 6)))) << firstLine.toStdString();
      EXPECT_TRUE(firstLine.contains(QChar(0x2026)));
      EXPECT_EQ(label->toolTip().split('\n').at(0), full);
      const std::string shots = std::string(HA_BINARY_DIR) + "/tests/monitor-screenshots";
      std::filesystem::create_directories(shots);
      errors.grab().save(QString::fromStdString(shots + "/status-menu-long-error.png"));
    } else {
      EXPECT_EQ(firstLine, full);
      EXPECT_TRUE(label->toolTip().isEmpty());
    }
  }
}

}  // namespace
}  // namespace ha
