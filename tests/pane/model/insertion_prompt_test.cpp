// labels: unit
// The insertion prompt (Qt, offscreen): it shows the volume model's text with the volume's
// name; its Cancel button ends the wait without the medium; a medium that arrives while it
// is up closes it by itself. A screenshot is kept in <build>/tests/insertion-prompt.png.
#include <gtest/gtest.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "pane/model/volume_model_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <thread>

#include "pane/model_ui/insertion_prompt.h"
#include "pane/offscreen_application.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

QDialog* promptWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "InsertVolumePanel" && w->isVisible()) return qobject_cast<QDialog*>(w);
  return nullptr;
}

// The panel is shown, not run: waitForInsertion returns at once, Qt's loop (a timer here)
// goes on while the panel is up, and the answer arrives in the continuation.
TEST(InsertionPrompt, LeavesTheLoopGoingAndEndsCancelledOrByTheArrivingMedium) {
  ensureOffscreenApplication();
  pane::setVolumeModelTextLookup([](const std::string& key) { return key == "INSERT_VOLUME_PROMPT" ? "Insert %@" : key; });
  VolumeSpecifier::setInsertionPrompt(insertionPromptPanel());
  FakeVolume removable = dataVolume();
  removable.extendedAttributes |= pane::kVolParmRemovable;
  auto fm = fakeWith({removable});
  auto spec = VolumeSpecifier::withPath(removable.root, fm);
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  // Were the call to wait for the panel, this ends it so that the test fails, not hangs.
  QTimer::singleShot(10000, [] {
    if (QDialog* prompt = promptWindow()) prompt->reject();
  });
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);

  std::optional<bool> mounted;
  spec->waitForInsertion([&](bool m) { mounted = m; });
  QDialog* prompt = promptWindow();
  ASSERT_TRUE(prompt) << "the call waited for the panel to end";
  EXPECT_FALSE(mounted);
  EXPECT_TRUE(prompt->isModal());
  EXPECT_EQ(prompt->findChild<QLabel*>("insertPromptField")->text(), "Insert Data");
  ASSERT_TRUE(processEventsUntil([&] { return ticks >= 3; }));
  EXPECT_FALSE(mounted);
  prompt->grab().save(QString::fromStdString(
      (std::filesystem::path(HA_BINARY_DIR) / "tests" / "insertion-prompt.png").string()));
  prompt->findChild<QPushButton*>("insertCancelButton")->click();
  ASSERT_TRUE(processEventsUntil([&] { return mounted.has_value(); }));
  EXPECT_EQ(mounted, false);
  EXPECT_TRUE(processEventsUntil([] { return !promptWindow(); }));

  // The medium comes while the panel is up: it closes by itself.
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.lastUserPromptTimestamp.reset(); });  // past the pause
  mounted.reset();
  spec->waitForInsertion([&](bool m) { mounted = m; });
  ASSERT_TRUE(promptWindow());
  fm->script([&](FakeFileManager::Script& s) { s.volumes = {removable}; });
  ASSERT_TRUE(processEventsUntil([&] { return mounted.has_value(); }));
  EXPECT_EQ(mounted, true);
  EXPECT_TRUE(processEventsUntil([] { return !promptWindow(); }));

  // Asked from another thread, the panel opens on Qt's thread and the asker goes on.
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.lastUserPromptTimestamp.reset(); });
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  mounted.reset();
  std::thread asker([&] { spec->waitForInsertion([&](bool m) { mounted = m; }); });
  asker.join();
  ASSERT_TRUE(processEventsUntil([] { return promptWindow() != nullptr; }));
  promptWindow()->findChild<QPushButton*>("insertCancelButton")->click();
  ASSERT_TRUE(processEventsUntil([&] { return mounted.has_value(); }));
  EXPECT_EQ(mounted, false);
  VolumeSpecifier::setInsertionPrompt(nullptr);
}

}  // namespace
}  // namespace ha::test
