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

// Each error reads whole: a sentence wider than a third of the screen is broken between its
// words (it was once cut in its middle, "disc…ected"); only a word wider than the submenu is
// shortened in its middle, the whole text then in the tool tip. The entries keep the text
// colour: they are no greyed, unusable items.
TEST(StatusMenuTest, ErrorsWrapBetweenWordsWithinAThirdOfTheScreenInTheTextColour) {
  test::ensureOffscreenApplication();
  const std::string head = "Client error at the start:", tail = "what matters is at the end";
  std::string giantWord = head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(giantWord.size(), 1024u);
  std::string sentence;
  while (sentence.size() < 400) sentence += "Olga's MacBook Pro (olga-mbp.local) disconnected without logging out. ";
  sentence.pop_back();
  struct Case {
    const char* name;
    std::string error;
    bool wrapped, shortened;
  };
  const Case cases[] = {
      {"a long sentence", sentence, true, false},
      {"1,024 bytes with a word of 970", giantWord, true, true},
      {"a short line", "Disk full", false, false},
  };
  const std::string shots = std::string(HA_BINARY_DIR) + "/tests/monitor-screenshots";
  std::filesystem::create_directories(shots);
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
    QStringList lines = label->text().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.takeLast(), "14 Dec 2026 06:00:00");
    for (const QString& line : lines)
      EXPECT_LE(label->fontMetrics().horizontalAdvance(line), third) << line.toStdString();
    const QString full = QString::fromStdString(c.error);
    EXPECT_EQ(lines.size() > 1, c.wrapped);
    if (c.shortened) {
      EXPECT_TRUE(lines.join(' ').startsWith("Client error at the")) << lines.join(' ').toStdString();
      EXPECT_TRUE(lines.join(' ').endsWith("matters is at the end")) << lines.join(' ').toStdString();
      EXPECT_TRUE(label->text().contains(QChar(0x2026)));
      EXPECT_EQ(label->toolTip().split('\n').at(0), full);
    } else {
      EXPECT_EQ(lines.join(' '), full) << "every word, whole and in order";
      EXPECT_TRUE(label->toolTip().isEmpty());
    }
    EXPECT_EQ(label->palette().color(QPalette::Disabled, QPalette::WindowText),
              label->palette().color(QPalette::Active, QPalette::WindowText));
    if (c.wrapped)
      errors.grab().save(
          QString::fromStdString(shots + "/status-menu-long-error-" + (c.shortened ? "word" : "sentence") + ".png"));
  }
}

}  // namespace
}  // namespace ha
