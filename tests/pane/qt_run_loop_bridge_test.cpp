// labels: unit
// The bridge between Qt's thread and the platform's run loop: work handed from the loop's
// thread runs on Qt's, and the loop's thread runs what Qt's thread asks it to.
#include "pane/qt/qt_run_loop_bridge.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

namespace ha {
namespace {

TEST(QtRunLoopBridge, HandsWorkBetweenTheLoopsThreadAndQts) {
  int argc = 1;
  char name[] = "qt_run_loop_bridge_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const std::thread::id qtThread = std::this_thread::get_id();

  QtRunLoopBridge bridge;
  std::thread::id loopThread, ranOn;
  bridge.runOnLoopAndWait([&] { loopThread = std::this_thread::get_id(); });
  EXPECT_NE(loopThread, qtThread);
  EXPECT_FALSE(bridge.loop().isCurrentThread()) << "asked from Qt's thread";

  // A callback on the loop's thread hands its GUI work over; it runs on Qt's thread.
  bridge.loop().post([&] {
    postToQtThread([&] {
      ranOn = std::this_thread::get_id();
      app.quit();
    });
  });
  QTimer::singleShot(30000, &app, [&] { app.exit(1); });  // a missing hand-over fails, never hangs
  EXPECT_EQ(app.exec(), 0);
  EXPECT_EQ(ranOn, qtThread);
}

TEST(QtRunLoopBridge, WorkHandedOverWithoutAnApplicationIsDropped) {
  postToQtThread([] { FAIL() << "ran without an application"; });
}

}  // namespace
}  // namespace ha
