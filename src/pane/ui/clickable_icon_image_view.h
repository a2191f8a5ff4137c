#pragma once
// ClickableIconImageView: an image that sends its action when the mouse is released over
// it (the tests' warning and check icons open their detailed message this way). A press
// only marks the start of the click.
#include <QLabel>

namespace ha {

class ClickableIconImageView : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void action(ClickableIconImageView* sender);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace ha
