/*
 * Draws and runs a two-state sliding switch, worked by mouse, Space or assistive tools. Input
 * settles state_, which is written to a bound property if there is one; then updateUI places the
 * handle and action is emitted. In the other direction, readBinding takes in a bound property's
 * value and moves the handle without emitting action itself.
 */
#include "pane/ui/kx_slider_control.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace ha {

namespace {

// The switch as a check box: its title names it, its tool tip helps, its value is the
// state, and its one action is the press.
class AccessibleSlider : public QAccessibleWidget {
 public:
  explicit AccessibleSlider(KXSliderControl* slider) : QAccessibleWidget(slider, QAccessible::CheckBox) {}
  KXSliderControl* slider() const { return static_cast<KXSliderControl*>(widget()); }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name: return slider()->title();
      case QAccessible::Help: return slider()->toolTip();
      case QAccessible::Value: return QString::number(slider()->state());
      default: return QAccessibleWidget::text(t);
    }
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = slider()->state() == 1;
    s.disabled = !slider()->isEnabled();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) slider()->performPress();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Qt asks factories by meta-object class name, namespace included. The match is what makes the
// cast valid, and nullptr leaves other objects to other factories.
QAccessibleInterface* sliderAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("ha::KXSliderControl") && object && object->isWidgetType())
    return new AccessibleSlider(static_cast<KXSliderControl*>(object));
  return nullptr;
}

QImage sliderImage(const std::string& folder, const char* name) {
  return QImage(QString::fromStdString(folder + "/" + name + ".png"));
}

// The well's on side: a green that reads as "on" beside the grey of the off side.
QColor onColour() { return QColor(52, 168, 83, 210); }

}  // namespace

KXSliderControl::KXSliderControl(const std::string& imageFolder, QWidget* parent)
    : QWidget(parent),
      well_(sliderImage(imageFolder, "SliderWell")),
      overlay_(sliderImage(imageFolder, "OverlayMask")),
      handleImage_(sliderImage(imageFolder, "SliderHandle")),
      handleDownImage_(sliderImage(imageFolder, "SliderHandleDown")) {
  // The factory list belongs to the whole application, so a static initialiser adds this one once,
  // with the first slider.
  static const bool installed = [] {
    QAccessible::installFactory(sliderAccessibleFactory);
    return true;
  }();
  (void)installed;
  setFixedSize(kWellWidth, kWellHeight);
  setFocusPolicy(Qt::StrongFocus);
  handle_ = handleRectOff();
}

KXSliderControl::~KXSliderControl() {
  unbind("state");
  unbind("enabled");
}

QRectF KXSliderControl::handleRectOff() const { return QRectF(-2, 1, kHandleWidth, kHandleHeight); }

// Mirrors the off end: the handle sticks out 2 points past the right edge. With a width of 100 and
// a handle of 40 it would span x from 62 to 102.
QRectF KXSliderControl::handleRectOn() const {
  return QRectF(width() - kHandleWidth + 2, 1, kHandleWidth, kHandleHeight);
}

void KXSliderControl::resizeEvent(QResizeEvent*) { updateUI(); }

void KXSliderControl::moveHandleCentreTo(double x) { handle_.moveCenter(QPointF(x, handle_.center().y())); }

// Snaps the handle to its state's end, which also undoes a drag that fell short.
void KXSliderControl::updateUI() {
  moveHandleCentreTo(state_ == 1 ? handleRectOn().center().x() : handleRectOff().center().x());
  update();
}

void KXSliderControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(drawOpacity());
  // The well is tinted from its left end to the handle: the on side shows in colour, so the
  // two states differ in more than the handle's place.
  QImage well(size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; without this they would show around the well.
  well.fill(Qt::transparent);
  {
    QPainter tint(&well);
    tint.setRenderHint(QPainter::SmoothPixmapTransform);
    tint.drawImage(QRect(QPoint(0, 0), size()), well_);
    // SourceAtop keeps the well's own alpha, so the tint colours its shape and not the transparent
    // pixels around it.
    tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // At the off end nothing is tinted: the handle's round end would show a sliver of it.
    if (handle_.center().x() > handleRectOff().center().x() + 0.5)
      tint.fillRect(QRectF(0, 0, handle_.center().x(), height()), onColour());
  }
  painter.drawImage(0, 0, well);
  // The handle stays inside the well: the well's shape clips it.
  painter.save();
  painter.setClipRect(rect());
  painter.drawImage(handle_, pressed_ ? handleDownImage_ : handleImage_);
  painter.restore();
  painter.drawImage(rect(), overlay_);
  if (hasFocus()) {
    painter.setOpacity(1);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void KXSliderControl::mousePressEvent(QMouseEvent* event) {
  if (!enabled_ || event->button() != Qt::LeftButton) return;
  const QPointF point = event->position();
  dragStarted_ = handle_.contains(point);
  if (dragStarted_) {
    // Keeps the grabbed point under the pointer: pressed at x 30 with the centre at 25, a move to
    // 40 puts the centre at 35, within the clamp.
    mouseDownOffset_ = point.x() - handle_.center().x();
    pressed_ = true;
    update();
  }
}

void KXSliderControl::mouseMoveEvent(QMouseEvent* event) {
  if (!enabled_ || !dragStarted_) return;
  const double x = std::clamp(event->position().x() - mouseDownOffset_, handleRectOff().center().x(),
                              handleRectOn().center().x());
  moveHandleCentreTo(x);
  update();
}

// A left release ends either a drag, judged by the handle's place, or a click on the well outside
// the handle, which flips the state. A press and release on the handle without movement is judged
// as a drag that went nowhere.
void KXSliderControl::mouseReleaseEvent(QMouseEvent* event) {
  if (!enabled_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  if (dragStarted_) {
    // The handle must have travelled more than kMinimumMovement past its end's 2-point
    // overhang: 12 points from either end.
    const bool right = state_ == 1 ? width() - kHandleWidth - kMinimumMovement <= handle_.x()
                                   : handle_.x() > kMinimumMovement;
    // Off rests at x -2 and needs x above 10; on rests at width - kHandleWidth + 2 and leaves
    // below width - kHandleWidth - 10. A travel of exactly 12 springs back either way.
    if (right)
      moveRight();
    else
      moveLeft();
    writeBoundState();
  } else if (rect().contains(event->position().toPoint())) {
    state_ = state_ == 1 ? 0 : 1;
    writeBoundState();
  }
  updateUI();
  emit action(this);
  dragStarted_ = false;
}

void KXSliderControl::keyPressEvent(QKeyEvent* event) {
  // Repeats of a held Space are swallowed, so one press flips the switch once.
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
    if (enabled_) performPress();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The state and the bound property are set before assistive tools and listeners hear of the press,
// so what they read is current.
void KXSliderControl::performPress() {
  state_ = state_ == 1 ? 0 : 1;
  writeBoundState();
  updateUI();
  QAccessibleValueChangeEvent changed(this, state_);
  QAccessible::updateAccessibility(&changed);
  emit action(this);
}

KXSliderControl::Binding* KXSliderControl::bindingNamed(const char* binding) {
  if (std::strcmp(binding, "state") == 0) return &stateBinding_;
  if (std::strcmp(binding, "enabled") == 0) return &enabledBinding_;
  return nullptr;
}

// The checks come before unbind, so a refused bind leaves the earlier binding in place. A property
// without a notify signal is refused, as its changes could not be followed.
bool KXSliderControl::bind(const char* binding, QObject* object, const char* property) {
  Binding* b = bindingNamed(binding);
  if (!b || !object) return false;
  const QMetaObject* meta = object->metaObject();
  const int index = meta->indexOfProperty(property);
  if (index < 0 || !meta->property(index).hasNotifySignal()) return false;
  unbind(binding);
  b->object = object;
  b->property = property;
  // The slot is looked up by its text, so renaming either slot without changing this string would
  // break the connection only at run time.
  const char* slotName = b == &stateBinding_ ? "readStateBinding()" : "readEnabledBinding()";
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot(slotName));
  b->connection = QObject::connect(object, meta->property(index).notifySignal(), this, slot);
  readBinding(binding);
  updateUI();
  return true;
}

void KXSliderControl::unbind(const char* binding) {
  Binding* b = bindingNamed(binding);
  if (!b || !b->object) return;
  QObject::disconnect(b->connection);
  b->object.clear();
  b->property.clear();
  updateUI();
}

void KXSliderControl::readBinding(const char* binding) {
  Binding* b = bindingNamed(binding);
  if (!b || !b->object) return;
  const QVariant value = b->object->property(b->property.constData());
  // A property that cannot be read gives an invalid value, and the last state is kept.
  if (!value.isValid()) return;
  if (b == &stateBinding_)
    state_ = value.toLongLong();
  else
    enabled_ = value.toBool();
  updateUI();
}

void KXSliderControl::writeBoundState() {
  if (stateBinding_.object) stateBinding_.object->setProperty(stateBinding_.property.constData(), QVariant::fromValue(state_));
}

}  // namespace ha
