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

// A 1000-byte file read with the Qt panel, its clock past the quiet start once feedback is
// on: each 100-byte read moves the panel 10 %.
class PanelledStream {
 public:
  PanelledStream() {
    test::ensureOffscreenApplication();
    std::ofstream(path_) << std::string(1000, 'a');
    stream_ = VLInputStream::inputStreamWithFileAtPath(path_.string(), VLFileManager::create());
    stream_->setClock([this] { return now_.load(); });
    stream_->setPanelFactory(inputStreamPanelFactory());
    opened_ = stream_->open();
    stream_->setFeedbackEnabled(true);
    now_ = 2.0;
  }
  bool opened() const { return opened_; }
  uint32_t read100() {
    char buffer[100];
    return stream_->read(reinterpret_cast<uint8_t*>(buffer), 100);
  }

 private:
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "Library.hsyn";
  std::atomic<double> now_ = 0;
  std::shared_ptr<VLInputStream> stream_;
  bool opened_ = false;
};

TEST(InputStreamPanel, ShowsProgressAndItsCancelButtonAbortsTheRead) {
  PanelledStream s;
  ASSERT_TRUE(s.opened());
  ASSERT_EQ(s.read100(), 100u);  // 10 % after 2 s

  QWidget* panel = panelWindow();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->findChild<QLabel*>("progressFileName")->text(), "Library.hsyn");
  EXPECT_EQ(panel->findChild<QProgressBar*>("progressBar")->value(), 10);
  auto* cancel = panel->findChild<QPushButton*>("progressCancelButton");
  cancel->click();
  EXPECT_FALSE(cancel->isEnabled());
  ASSERT_EQ(s.read100(), 100u);  // the panel's turn: it answers "cancelled"
  EXPECT_THROW(s.read100(), VLInputStream::AbortException);
  EXPECT_FALSE(panelWindow());  // closed with the feedback
}

// Nothing of Qt's loop runs inside a read: the panel only looks at its cancel flag, so a
// timer due at every turn of the loop never fires while the stream reads.
TEST(InputStreamPanel, NothingOfTheLoopRunsInsideARead) {
  PanelledStream s;
  ASSERT_TRUE(s.opened());
  bool reading = false;
  int ticksInsideRead = 0, ticks = 0;
  QTimer everyTurn;
  QObject::connect(&everyTurn, &QTimer::timeout, [&] {
    ++ticks;
    if (reading) ++ticksInsideRead;
  });
  everyTurn.start(0);
  for (int i = 0; i < 10; ++i) {
    reading = true;
    ASSERT_EQ(s.read100(), 100u);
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
  PanelledStream s;
  ASSERT_TRUE(s.opened());
  std::atomic<bool> goOn = false, aborted = false, over = false;
  std::thread reader([&] {
    s.read100();  // 10 %
    while (!goOn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
      for (int i = 0; i < 9; ++i) s.read100();
    } catch (const VLInputStream::AbortException&) {
      aborted = true;
    }
    over = true;
  });
  EXPECT_TRUE(test::processEventsUntil([] {
    QWidget* panel = panelWindow();
    return panel && panel->findChild<QProgressBar*>("progressBar")->value() == 10;
  }));
  if (QWidget* panel = panelWindow()) {  // else the reader reads to the end, uncancelled
    EXPECT_EQ(panel->findChild<QLabel*>("progressFileName")->text(), "Library.hsyn");
    panel->grab().save(
        QString::fromStdString((std::filesystem::path(HA_BINARY_DIR) / "tests" / "input-stream-panel.png").string()));
    panel->findChild<QPushButton*>("progressCancelButton")->click();
  }
  goOn = true;
  EXPECT_TRUE(test::processEventsUntil([&] { return over.load(); }));
  reader.join();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(test::processEventsUntil([] { return !panelWindow(); }));  // closed with the feedback
}

}  // namespace
