#include "pane/ui/padlock_icon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QRectF>

namespace ha {

namespace {

// A 32-pixel padlock in the palette's text colour: a body and a shackle, lifted and turned
// aside when open.
QIcon drawnPadlock(bool open) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QPalette().color(QPalette::WindowText);
  p.setPen(QPen(ink, 3));
  QPainterPath shackle;
  const qreal left = open ? 16 : 9, top = open ? 2 : 5;
  shackle.moveTo(left, 16);
  shackle.lineTo(left, top + 7);
  shackle.arcTo(QRectF(left, top, 14, 14), 180, -180);
  shackle.lineTo(left + 14, open ? top + 9 : 16);
  p.drawPath(shackle);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(5, 15, 22, 15), 3, 3);
  return QIcon(pixmap);
}

}  // namespace

QIcon padlockIcon(bool open) {
  const char* name = open ? "changes-allow" : "changes-prevent";
  QIcon themed = QIcon::fromTheme(QString::fromLatin1(name));
  return themed.isNull() ? drawnPadlock(open) : themed;
}

}  // namespace ha
