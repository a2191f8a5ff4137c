/*
 * Turns a left-button release inside the image into the action signal; accepting the press makes
 * Qt deliver the release here.
 */
#include "pane/ui/clickable_icon_image_view.h"

#include <QMouseEvent>

namespace ha {

void ClickableIconImageView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void ClickableIconImageView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit action(this);
  QLabel::mouseReleaseEvent(event);
}

}  // namespace ha
