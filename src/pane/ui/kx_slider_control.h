#pragma once
// The settings window's on/off switch: a well and a handle drawn from four images, which
// the user clicks or whose handle the user drags from one end to the other. Every release
// while enabled sends the action (the signal `action`), also one that leaves the state as
// it was. "state" and "enabled" may be bound to a property of another QObject that has a
// notify signal: the control follows the property, and a release writes the new state back.
// To accessibility the control is a check box whose press toggles it and sends the action.
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <cstdint>
#include <string>

namespace ha {

class KXSliderControl : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qint64 state READ state WRITE setState)

 public:
  static constexpr double kMinimumMovement = 10;
  static constexpr double kDisabledOpacity = 0.25;
  static constexpr int kHandleWidth = 44;
  static constexpr int kHandleHeight = 27;
  static constexpr int kWellWidth = 96;
  static constexpr int kWellHeight = 29;

  // Images from `imageFolder`: SliderWell.png, SliderHandle.png, SliderHandleDown.png,
  // OverlayMask.png (missing ones draw nothing).
  explicit KXSliderControl(const std::string& imageFolder, QWidget* parent = nullptr);
  ~KXSliderControl() override;

  // Store only: updateUI() moves the handle and redraws.
  qint64 state() const { return state_; }
  void setState(qint64 state) { state_ = state; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void updateUI();
  void moveLeft() { state_ = 0; }
  void moveRight() { state_ = 1; }

  const QString& title() const { return title_; }
  void setTitle(const QString& title) { title_ = title; }

  // "state" or "enabled" follows `property` of `object` (which must have a notify signal).
  bool bind(const char* binding, QObject* object, const char* property);
  void unbind(const char* binding);

  // Geometry, in the control's coordinates.
  QRectF handleRectOn() const;
  QRectF handleRectOff() const;
  QRectF handleFrame() const { return handle_; }
  double drawOpacity() const { return enabled_ ? 1.0 : kDisabledOpacity; }
  bool handlePressed() const { return pressed_; }

  // The accessible press: toggles, writes a bound state and sends the action.
  void performPress();

 signals:
  void action(KXSliderControl* sender);

 private slots:
  void readStateBinding() { readBinding("state"); }
  void readEnabledBinding() { readBinding("enabled"); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Binding {
    QPointer<QObject> object;
    QByteArray property;
    QMetaObject::Connection connection;
  };
  Binding* bindingNamed(const char* binding);
  void readBinding(const char* binding);
  void writeBoundState();
  void moveHandleCentreTo(double x);

  QImage well_, overlay_, handleImage_, handleDownImage_;
  QRectF handle_;
  double mouseDownOffset_ = 0;
  bool dragStarted_ = false;
  bool pressed_ = false;
  qint64 state_ = 0;
  bool enabled_ = true;
  QString title_;
  Binding stateBinding_, enabledBinding_;
};

}  // namespace ha
