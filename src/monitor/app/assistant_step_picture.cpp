/*
 * Paints a small terminal window into a pixmap. The text is measured first, which settles the
 * size; then come the background, title bar, frame and buttons, and last the lines themselves.
 * Measuring and drawing use the same font, so the lines fit the width computed for them.
 */
#include "monitor/app/assistant_step_picture.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ha {
namespace {

constexpr int kMinimumWidth = 360, kMinimumHeight = 120;
constexpr int kTitleBarHeight = 18, kPadding = 12, kCorner = 6;

struct Colours {
  QColor frame, titleBar, background, text, prompt;
};

Colours coloursFor(bool dark) {
  if (dark) return {QColor(90, 90, 96), QColor(58, 58, 64), QColor(24, 24, 28), QColor(230, 230, 230), QColor(120, 200, 120)};
  return {QColor(170, 170, 176), QColor(222, 222, 226), QColor(252, 252, 250), QColor(30, 30, 30), QColor(20, 120, 40)};
}

}  // namespace

QFont assistantPictureFont(const QFont& base) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // A font sized in points reports a pixel size of -1, so the size is carried over in whichever
  // unit the base font uses.
  if (base.pixelSize() > 0)
    font.setPixelSize(base.pixelSize());
  else
    font.setPointSizeF(base.pointSizeF());
  return font;
}

QPixmap drawAssistantStepPicture(const std::vector<std::string>& lines, const QFont& base, bool dark,
                                 qreal devicePixelRatio) {
  const QFont font = assistantPictureFont(base);
  const QFontMetrics metrics(font);
  int textWidth = 0;
  for (const std::string& line : lines)
    textWidth = std::max(textWidth, metrics.horizontalAdvance(QString::fromStdString(line)));
  const int lineHeight = metrics.lineSpacing();
  const int width = std::max(kMinimumWidth, textWidth + 2 * kPadding);
  // With a line height of 16, four lines need 18 + 24 + 64 = 106 and get the minimum of 120; five
  // need 122 and get that.
  const int height = std::max(kMinimumHeight, kTitleBarHeight + 2 * kPadding + lineHeight * int(lines.size()));

  // The pixmap is allocated in device pixels but painted in logical ones: 360 by 120 at ratio 2
  // holds 720 by 240.
  QPixmap picture(QSize(width, height) * devicePixelRatio);
  picture.setDevicePixelRatio(devicePixelRatio);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  const Colours c = coloursFor(dark);
  QPainterPath window;
  // The half-pixel inset centres the one-pixel frame on whole pixels, which keeps its straight
  // edges sharp under antialiasing.
  window.addRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), kCorner, kCorner);
  p.fillPath(window, c.background);
  p.save();
  // The title bar is a plain rectangle; the clip keeps its square corners inside the rounded
  // window. It is lifted again before the frame is drawn, or the outline's outer half would be
  // cut.
  p.setClipPath(window);
  p.fillRect(QRect(0, 0, width, kTitleBarHeight), c.titleBar);
  p.restore();
  p.setPen(QPen(c.frame, 1));
  p.drawPath(window);
  // The title bar's three buttons.
  const QColor buttons[] = {QColor(236, 95, 90), QColor(245, 190, 80), QColor(98, 196, 84)};
  for (int i = 0; i < 3; ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(buttons[i]);
    p.drawEllipse(QPointF(kCorner + 6 + i * 14, kTitleBarHeight / 2.0), 4, 4);
  }
  p.setFont(font);
  // drawText takes the baseline, not the top of the line, hence the ascent.
  int y = kTitleBarHeight + kPadding + metrics.ascent();
  for (const std::string& line : lines) {
    const QString text = QString::fromStdString(line);
    if (text.startsWith("$ ")) {
      p.setPen(c.prompt);
      p.drawText(kPadding, y, "$");
      p.setPen(c.text);
      p.drawText(kPadding + metrics.horizontalAdvance("$ "), y, text.mid(2));
    } else {
      p.setPen(c.text);
      p.drawText(kPadding, y, text);
    }
    y += lineHeight;
  }
  return picture;
}

}  // namespace ha
