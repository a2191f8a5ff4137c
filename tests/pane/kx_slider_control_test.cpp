// labels: unit
// The on/off switch driven by real mouse and key events (QTest, offscreen): clicks and drags
// by the points that decide, the ends, a disabled switch, the bindings to another object's
// properties, and the switch as accessibility presents it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "pane/offscreen_application.h"
#include "pane/ui/kx_slider_control.h"
#include "support/test_paths.h"

namespace ha {
namespace {

// Drives one switch with synthetic mouse and key events and checks its state, its handle's place
// and the number of actions it sends. Each test gets a fresh slider, already shown, with a spy
// that counts its actions from zero. A test normally calls start() to set the state, then drag()
// or a QTest click, and compares handleFrame() with the two end positions.
class SliderTest : public ::testing::Test {
 protected:
  // Runs once before the first test, since Qt needs an application object before a widget can be
  // built.
  static void SetUpTestSuite() { test::ensureOffscreenApplication(); }
  void SetUp() override {
    slider_ = std::make_unique<KXSliderControl>(std::string(HA_SOURCE_DIR) + "/resources/settings");
    slider_->setTitle("HalvoAgent on or off");
    slider_->setToolTip("Turns the agent on or off");
    slider_->show();
    spy_ = std::make_unique<QSignalSpy>(slider_.get(), &KXSliderControl::action);
  }
  // Puts the switch at a known end before a gesture; drag() takes its starting point from the
  // handle's current frame.
  void start(qint64 state) {
    slider_->setState(state);
    slider_->updateUI();
  }
  // Presses on the handle's centre, moves by dx and releases there.
  void drag(double dx) {
    // The press point is rounded to whole points and dx is cut to an int, so the distance moved is
    // exactly dx for the whole numbers used here.
    const QPoint from = slider_->handleFrame().center().toPoint();
    const QPoint to = from + QPoint(int(dx), 0);
    QTest::mousePress(slider_.get(), Qt::LeftButton, {}, from);
    // The move names no button as its cause but lists the left one as held, which is how Qt
    // describes a drag. sendEvent delivers it at once, so it is handled before the release.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), slider_->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(slider_.get(), &move);
    QTest::mouseRelease(slider_.get(), Qt::LeftButton, {}, to);
  }
  double offCentre() const { return slider_->handleRectOff().center().x(); }
  double onCentre() const { return slider_->handleRectOn().center().x(); }

  std::unique_ptr<KXSliderControl> slider_;
  // Declared after slider_, so it is destroyed first, while the object it watches still exists.
  std::unique_ptr<QSignalSpy> spy_;
};

TEST_F(SliderTest, DragsToggleOnlyPastTwelvePointsFromTheirEnd) {
  struct Case {
    qint64 from;
    double dx;
    qint64 expected;
  };
  // Pairs on both sides of the limit: from off, 12 points fall back to 0 and 13 reach 1; from on,
  // -12 stays and -13 switches off. The 500s go far past the ends.
  const Case cases[] = {{0, 12, 0}, {0, 13, 1}, {1, -12, 1}, {1, -13, 0}, {0, 500, 1}, {1, -500, 0}};
  for (const Case& c : cases) {
    start(c.from);
    // The slider is shared by all the cases, so the count restarts here. One action is expected
    // even where the state stays, as in {0, 12, 0}.
    spy_->clear();
    drag(c.dx);
    EXPECT_EQ(slider_->state(), c.expected) << "from " << c.from << " by " << c.dx;
    EXPECT_EQ(spy_->count(), 1) << "one action per release";
    EXPECT_FALSE(slider_->handlePressed());
    // The handle rests at its end again.
    EXPECT_DOUBLE_EQ(slider_->handleFrame().center().x(), c.expected ? onCentre() : offCentre());
  }
}

TEST_F(SliderTest, ADragIsClampedToTheEndsWhileTheButtonIsDown) {
  start(0);
  const QPoint from = slider_->handleFrame().center().toPoint();
  QTest::mousePress(slider_.get(), Qt::LeftButton, {}, from);
  EXPECT_TRUE(slider_->handlePressed());
  // Both targets are measured from the press point within a single press, so the second move
  // sweeps from beyond one end to beyond the other.
  for (int dx : {400, -400}) {
    QPointF to(from.x() + dx, from.y());
    QMouseEvent move(QEvent::MouseMove, to, slider_->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(slider_.get(), &move);
    EXPECT_DOUBLE_EQ(slider_->handleFrame().center().x(), dx > 0 ? onCentre() : offCentre());
  }
  QTest::mouseRelease(slider_.get(), Qt::LeftButton, {}, from);
}

TEST_F(SliderTest, AClickOffTheHandleTogglesAndOneOnItKeepsTheState) {
  start(0);
  // Eight points inside the right edge is the free side while the switch is off. The click moves
  // the handle there, so the next one lands on the handle: it keeps 1 but still sends an action,
  // hence two.
  QTest::mouseClick(slider_.get(), Qt::LeftButton, {}, QPoint(slider_->width() - 8, slider_->height() / 2));
  EXPECT_EQ(slider_->state(), 1);
  QTest::mouseClick(slider_.get(), Qt::LeftButton, {}, slider_->handleFrame().center().toPoint());
  EXPECT_EQ(slider_->state(), 1);
  EXPECT_EQ(spy_->count(), 2);
}

TEST_F(SliderTest, ADisabledSwitchIgnoresTheMouseAndTheKeyAndDrawsFaint) {
  start(0);
  slider_->setEnabled(false);
  slider_->updateUI();
  EXPECT_DOUBLE_EQ(slider_->drawOpacity(), KXSliderControl::kDisabledOpacity);
  QTest::mouseClick(slider_.get(), Qt::LeftButton, {}, QPoint(slider_->width() - 8, slider_->height() / 2));
  drag(40);
  QTest::keyClick(slider_.get(), Qt::Key_Space);
  EXPECT_EQ(slider_->state(), 0);
  // The count is the decisive check: an enabled switch would also end at 0, going to 1 by the
  // click, staying there through the drag to the right, and returning to 0 by the space key.
  EXPECT_EQ(spy_->count(), 0);
  slider_->setEnabled(true);
  QTest::keyClick(slider_.get(), Qt::Key_Space);
  EXPECT_EQ(slider_->state(), 1);
  EXPECT_EQ(spy_->count(), 1);
}

TEST_F(SliderTest, BoundStateAndEnabledFollowTheirPropertiesAndAReleaseWritesTheStateBack) {
  QSpinBox model;
  // Limits the model to the switch's two states.
  model.setRange(0, 1);
  QCheckBox allowed;
  allowed.setChecked(true);
  ASSERT_TRUE(slider_->bind("state", &model, "value"));
  ASSERT_TRUE(slider_->bind("enabled", &allowed, "checked"));
  // A failed bind must leave the earlier one working: the model's next change still has to reach
  // the switch.
  EXPECT_FALSE(slider_->bind("state", &model, "no such property"));
  model.setValue(1);
  EXPECT_EQ(slider_->state(), 1);
  EXPECT_DOUBLE_EQ(slider_->handleFrame().center().x(), onCentre());
  drag(-40);
  EXPECT_EQ(model.value(), 0);
  allowed.setChecked(false);
  EXPECT_FALSE(slider_->isEnabled());
  // The state is 0 from the drag, so the model's later 1 would show if the binding were still
  // alive.
  slider_->unbind("state");
  model.setValue(1);
  EXPECT_EQ(slider_->state(), 0);
}

// On and off differ in colour, not only in the handle's place: the well's free side is green
// when on and stays grey when off. Pictures of both are kept for a person to look at.
TEST_F(SliderTest, OnAndOffDifferInColour) {
  auto wellColour = [&](qint64 state) {
    start(state);
    const QImage picture = slider_->grab().toImage();
    const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
    std::filesystem::create_directories(shots);
    picture.save(QString::fromStdString(shots + "/switch-" + (state ? "on" : "off") + ".png"));
    // The middle of the side the handle left free.
    const int x = state ? slider_->handleFrame().left() / 2 : (slider_->handleFrame().right() + slider_->width()) / 2;
    return picture.pixelColor(x, picture.height() / 2);
  };
  const QColor on = wellColour(1), off = wellColour(0);
  // Green must lead red and blue by more than 40 when on, while off allows differences below 20,
  // so small shifts in shade pass. A failure prints the colour's name.
  EXPECT_GT(on.green(), on.red() + 40) << on.name().toStdString();
  EXPECT_GT(on.green(), on.blue() + 40) << on.name().toStdString();
  EXPECT_LT(std::abs(off.green() - off.red()), 20) << off.name().toStdString();
  EXPECT_LT(std::abs(off.green() - off.blue()), 20) << off.name().toStdString();
}

TEST_F(SliderTest, AccessibilitySeesACheckBoxWhosePressTogglesAndSends) {
  start(0);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(slider_.get());
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
  EXPECT_EQ(accessible->text(QAccessible::Name), "HalvoAgent on or off");
  EXPECT_EQ(accessible->text(QAccessible::Help), "Turns the agent on or off");
  EXPECT_FALSE(accessible->state().checked);
  QAccessibleActionInterface* actions = accessible->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(slider_->state(), 1);
  // The interface obtained before the press is asked again, so it must report the current state
  // and not a copy from when it was queried.
  EXPECT_TRUE(accessible->state().checked);
  EXPECT_EQ(spy_->count(), 1);
}

}  // namespace
}  // namespace ha
