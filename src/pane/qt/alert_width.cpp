#include "pane/qt/alert_width.h"

#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace ha {
namespace {

// A run of text that holds a "/" and no blank: a path, a URL.
const QRegularExpression& pathPattern() {
  static const QRegularExpression kPath(QStringLiteral("\\S*/\\S*"));
  return kPath;
}

int widestPath(const QString& text, const QFontMetrics& metrics) {
  int widest = 0;
  for (auto it = pathPattern().globalMatch(text); it.hasNext();)
    widest = std::max(widest, metrics.horizontalAdvance(it.next().captured()));
  return widest;
}

// Line breaking may break a path after each "/" and "-": a word joiner (U+2060, no width)
// after them keeps a path that fits the column on one line. Wider paths keep their breaks.
QString joinPaths(const QString& text, const QFontMetrics& metrics, int column) {
  QString out;
  qsizetype done = 0;
  for (auto it = pathPattern().globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += text.mid(done, m.capturedStart() - done);
    QString path = m.captured();
    if (metrics.horizontalAdvance(path) <= column) {
      path.replace(QLatin1Char('/'), QStringLiteral("/\u2060"));
      path.replace(QLatin1Char('-'), QStringLiteral("-\u2060"));
    }
    out += path;
    done = m.capturedEnd();
  }
  return out + text.mid(done);
}

}  // namespace

void fitAlertWidthToText(QMessageBox& box) {
  const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
  // The labels are the box's own; their object names are Qt's, stable since Qt 4.
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
    auto* label = box.findChild<QLabel*>(name);
    if (!label || label->text().isEmpty()) continue;
    const QFontMetrics metrics = label->fontMetrics();
    const int wanted = std::max(kAlertMinimumTextWidthChars * metrics.averageCharWidth(),
                                widestPath(label->text(), metrics) + 2);
    const int column = std::min(wanted, screenWidth * 2 / 3);
    label->setMinimumWidth(column);
    const QString joined = joinPaths(label->text(), metrics, column - 2);
    if (label->objectName() == QLatin1String("qt_msgbox_label"))
      box.setText(joined);
    else
      box.setInformativeText(joined);
  }
}

}  // namespace ha
