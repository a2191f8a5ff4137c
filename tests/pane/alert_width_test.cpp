// labels: unit
// Alerts laid out offscreen: their text column is wide enough to read and keeps a path on
// one line while it fits in two thirds of the screen.
#include "pane/qt/alert_width.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScreen>
#include <QTextLayout>
#include <string>
#include <utility>

#include "offscreen_application.h"

namespace ha {
namespace {

// The lines, laid out as the label wraps its text, on which a path's first character (the
// "/" after the first blank) and the end of `last` fall. The label may hold invisible
// joiners within the path.
std::pair<int, int> linesOfPath(const QLabel& label, const QString& last) {
  const QString text = label.text();
  const qsizetype from = text.indexOf(" /") + 1, to = text.indexOf(last, from);
  if (from < 1 || to < 0) return {-1, -2};
  QTextLayout layout(text, label.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(label.contentsRect().width());
  }
  layout.endLayout();
  auto lineAt = [&](qsizetype at) {
    for (int i = 0; i < layout.lineCount(); ++i) {
      QTextLine line = layout.lineAt(i);
      if (at >= line.textStart() && at < line.textStart() + line.textLength()) return i;
    }
    return -1;
  };
  return {lineAt(from), lineAt(to + last.size() - 1)};
}

TEST(AlertWidth, TheTextColumnIsReadableAndKeepsAPathOnOneLineUpToTwoThirdsOfTheScreen) {
  test::ensureOffscreenApplication();
  const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
  const QString longFolder = QString("/tmp/") + QString(60, 'f') + "/" + QString(60, 'g');
  struct Case {
    const char* name;
    QString informative;
    QString pathEnd;  // the end of the path that must stay on one line; empty: none
  };
  const Case cases[] = {
      {"short text", "HalvoAgent is up to date.", ""},
      {"a download's path",
       "The update was saved as /tmp/ha-test-zPKJuq/home/Downloads/HalvoAgent_v3.0.tar.gz. Install HalvoAgent 3.0 now?",
       "tar.gz."},
      {"a path wider than the screen allows", "Cannot open " + longFolder + " now.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMessageBox box(QMessageBox::Warning, "Download Complete", "Download Complete", QMessageBox::Ok);
    box.setInformativeText(c.informative);
    fitAlertWidthToText(box);
    box.show();
    QApplication::processEvents();
    auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    EXPECT_GE(informative->width(), kAlertMinimumTextWidthChars * informative->fontMetrics().averageCharWidth());
    if (!c.pathEnd.isEmpty()) {
      auto [first, last] = linesOfPath(*informative, c.pathEnd);
      EXPECT_GE(first, 0);
      EXPECT_EQ(first, last) << "the path is broken across lines";
    }
    EXPECT_LE(box.width(), screenWidth) << "a long path wraps instead";
    EXPECT_LE(informative->width(), screenWidth * 2 / 3 + 1);
  }
}

}  // namespace
}  // namespace ha
