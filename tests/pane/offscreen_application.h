#pragma once
// One QApplication for a test executable, on Qt's offscreen platform (no display needed).
#include <QApplication>

namespace ha::test {

inline void ensureOffscreenApplication() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "offscreen-test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

}  // namespace ha::test
