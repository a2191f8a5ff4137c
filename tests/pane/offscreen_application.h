#pragma once
// One QApplication for a test executable, on Qt's offscreen platform (no display needed).
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace ha::test {

inline void ensureOffscreenApplication() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "offscreen-test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// Runs the event loop until `done` holds; false after a minute (the machine may be loaded).
inline bool processEventsUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Runs `fn` on Qt's thread and waits for it: at once there, else at the loop's next turn.
inline void runOnQtThreadAndWait(const std::function<void()>& fn) {
  if (QThread::currentThread() == QCoreApplication::instance()->thread())
    fn();
  else
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

}  // namespace ha::test
