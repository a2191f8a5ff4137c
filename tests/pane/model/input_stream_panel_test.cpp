// labels: unit
// The input stream's progress panel (Qt, offscreen): it shows the file's name and the
// percentage, and its cancel button ends the read with AbortException; it never turns Qt's
// loop inside a read. A screenshot is kept in <build>/tests/input-stream-panel.png.
#include <gtest/gtest.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "filemanager/core/file_manager.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pane/model_ui/input_stream_panel.h"
#include "pane/offscreen_application.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using namespace ha;

namespace {

QWidget* panelWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "VLInputStream" && w->isVisible()) return w;
  return nullptr;
}

TEST(InputStreamPanel, ShowsProgressAndItsCancelButtonAbortsTheRead) {
  test::ensureOffscreenApplication();
  test::TempDir dir;
  const auto path = dir / "Library.hsyn";
  std::ofstream(path) << std::string(1000, 'a');
  auto s = VLInputStream::inputStreamWithFileAtPath(path.string(), VLFileManager::create());
  double now = 0;
  s->setClock([&] { return now; });
  s->setPanelFactory(inputStreamPanelFactory());
  ASSERT_TRUE(s->open());
  s->setFeedbackEnabled(true);
  now = 2.0;
  char buffer[100];
  ASSERT_EQ(s->read(reinterpret_cast<uint8_t*>(buffer), 100), 100u);  // 10 % after 2 s

  QWidget* panel = panelWindow();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->findChild<QLabel*>("progressFileName")->text(), "Library.hsyn");
  EXPECT_EQ(panel->findChild<QProgressBar*>("progressBar")->value(), 10);
  auto* cancel = panel->findChild<QPushButton*>("progressCancelButton");
  cancel->click();
  EXPECT_FALSE(cancel->isEnabled());
  ASSERT_EQ(s->read(reinterpret_cast<uint8_t*>(buffer), 100), 100u);  // the panel's turn: it answers "cancelled"
  EXPECT_THROW(s->read(reinterpret_cast<uint8_t*>(buffer), 100), VLInputStream::AbortException);
  EXPECT_FALSE(panelWindow());  // closed with the feedback
}

// Nothing of Qt's loop runs inside a read: the panel only looks at its cancel flag, so a
// timer due at every turn of the loop never fires while the stream reads.
TEST(InputStreamPanel, NothingOfTheLoopRunsInsideARead) {
  test::ensureOffscreenApplication();
  test::TempDir dir;
  const auto path = dir / "Library.hsyn";
  std::ofstream(path) << std::string(1000, 'a');
  auto s = VLInputStream::inputStreamWithFileAtPath(path.string(), VLFileManager::create());
  std::atomic<double> now = 0;
  s->setClock([&] { return now.load(); });
  s->setPanelFactory(inputStreamPanelFactory());
  ASSERT_TRUE(s->open());
  s->setFeedbackEnabled(true);
  now = 2.0;  // past the quiet start
  bool reading = false;
  int ticksInsideRead = 0, ticks = 0;
  QTimer everyTurn;
  QObject::connect(&everyTurn, &QTimer::timeout, [&] {
    ++ticks;
    if (reading) ++ticksInsideRead;
  });
  everyTurn.start(0);
  char buffer[100];
  for (int i = 0; i < 10; ++i) {
    reading = true;
    ASSERT_EQ(s->read(reinterpret_cast<uint8_t*>(buffer), 100), 100u);
    reading = false;
    ASSERT_TRUE(panelWindow());
    const int before = ticks;
    ASSERT_TRUE(test::processEventsUntil([&] { return ticks > before; }));
  }
  EXPECT_EQ(ticksInsideRead, 0) << "a read turned Qt's loop";
}

// The way to read a long file: on a thread of its own, while Qt's loop goes on. The panel
// follows on Qt's thread, and its cancel reaches the reader.
TEST(InputStreamPanel, AReaderOnItsOwnThreadIsFollowedAndCancelled) {
  test::ensureOffscreenApplication();
  test::TempDir dir;
  const auto path = dir / "Library.hsyn";
  std::ofstream(path) << std::string(1000, 'a');
  auto s = VLInputStream::inputStreamWithFileAtPath(path.string(), VLFileManager::create());
  std::atomic<double> now = 0;
  s->setClock([&] { return now.load(); });
  s->setPanelFactory(inputStreamPanelFactory());
  ASSERT_TRUE(s->open());
  s->setFeedbackEnabled(true);
  now = 2.0;  // past the quiet start
  std::atomic<bool> goOn = false, aborted = false, over = false;
  std::thread reader([&] {
    char buffer[100];
    s->read(reinterpret_cast<uint8_t*>(buffer), 100);  // 10 %
    while (!goOn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
      for (int i = 0; i < 9; ++i) s->read(reinterpret_cast<uint8_t*>(buffer), 100);
    } catch (const VLInputStream::AbortException&) {
      aborted = true;
    }
    over = true;
  });
  ASSERT_TRUE(test::processEventsUntil([] {
    QWidget* panel = panelWindow();
    return panel && panel->findChild<QProgressBar*>("progressBar")->value() == 10;
  }));
  QWidget* panel = panelWindow();
  EXPECT_EQ(panel->findChild<QLabel*>("progressFileName")->text(), "Library.hsyn");
  panel->grab().save(QString::fromStdString((std::filesystem::path(HA_BINARY_DIR) / "tests" / "input-stream-panel.png").string()));
  panel->findChild<QPushButton*>("progressCancelButton")->click();
  goOn = true;
  EXPECT_TRUE(test::processEventsUntil([&] { return over.load(); }));
  reader.join();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(test::processEventsUntil([] { return !panelWindow(); }));  // closed with the feedback
}

}  // namespace
