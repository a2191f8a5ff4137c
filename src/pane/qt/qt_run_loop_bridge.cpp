/*
 * Keeps a run loop on a thread of its own and passes functions both ways: posted and waited for
 * towards the loop, queued without waiting towards Qt's thread.
 */
#include "pane/qt/qt_run_loop_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <future>
#include <utility>

#include "base/console_log.h"

namespace ha {

QtRunLoopBridge::QtRunLoopBridge() {
  thread_ = std::thread([this] {
    setCurrentThreadName("RunLoop");
    loop_.run();
  });
}

QtRunLoopBridge::~QtRunLoopBridge() {
  loop_.stop();
  thread_.join();
}

void QtRunLoopBridge::runOnLoopAndWait(std::function<void()> fn) {
  std::promise<void> done;
  // Capturing by reference works because this call does not return before the promise is set.
  loop_.post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void postToQtThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

}  // namespace ha
