// labels: unit
// The insertion prompt (Qt, offscreen): it shows the volume model's text with the volume's
// name; its Cancel button ends the wait without the medium; a medium that arrives while it
// is up closes it by itself.
#include <gtest/gtest.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "pane/model/volume_model_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "pane/model_ui/insertion_prompt.h"
#include "pane/offscreen_application.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

QDialog* promptWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "InsertVolumePanel" && w->isVisible()) return qobject_cast<QDialog*>(w);
  return nullptr;
}

TEST(InsertionPrompt, CancelledOrClosedByTheArrivingMedium) {
  ensureOffscreenApplication();
  pane::setVolumeModelTextLookup([](const std::string& key) { return key == "INSERT_VOLUME_PROMPT" ? "Insert %@" : key; });
  VolumeSpecifier::setInsertionPrompt(insertionPromptPanel());
  FakeVolume removable = dataVolume();
  removable.extendedAttributes |= pane::kVolParmRemovable;
  auto fm = fakeWith({removable});
  auto spec = VolumeSpecifier::withPath(removable.root, fm);
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });

  QString shown;
  QTimer::singleShot(100, [&] {
    QDialog* prompt = promptWindow();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isModal());
    shown = prompt->findChild<QLabel*>("insertPromptField")->text();
    prompt->findChild<QPushButton*>("insertCancelButton")->click();
  });
  EXPECT_FALSE(spec->waitForInsertion());
  EXPECT_EQ(shown, "Insert Data");

  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.lastUserPromptTimestamp.reset(); });  // past the pause
  QTimer::singleShot(100, [&] { fm->script([&](FakeFileManager::Script& s) { s.volumes = {removable}; }); });
  EXPECT_TRUE(spec->waitForInsertion());
  EXPECT_FALSE(promptWindow());
  VolumeSpecifier::setInsertionPrompt(nullptr);
}

}  // namespace
}  // namespace ha::test
