// labels: unit
// The input stream's progress panel (Qt, offscreen): it shows the file's name and the
// percentage, and its cancel button ends the read with AbortException.
#include <gtest/gtest.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "filemanager/core/file_manager.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <fstream>

#include "pane/model_ui/input_stream_panel.h"
#include "pane/offscreen_application.h"
#include "support/temp_dir.h"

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

}  // namespace
