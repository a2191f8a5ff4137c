// labels: unit
// The target selector on Qt's offscreen platform: the folder dialog run as a sheet and as
// an application-modal dialog of its own over real folders (the kinds reported, the switches stored on a sheet's end),
// and the volume sheet over a scripted manager (preselection, server volumes, a volume
// that appears while it is up, an empty list). Screenshots of the dialog and the sheet are
// kept in <build>/tests/selector-screenshots/ for a person to look at.
#include <gtest/gtest.h>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "filemanager/core/file_manager.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_model_fixture.h"
#include "pane/model_ui/target_selector.h"
#include "support/test_paths.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "pane/offscreen_application.h"
#include "support/temp_dir.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;
using pane::TargetSelector;
using OptPath = std::optional<std::string>;

struct Choice {
  OptPath path;
  uint16_t kind = 0;
};

void screenshot(QWidget* w, const std::string& name) {
  const fs::path dir = fs::path(HA_BINARY_DIR) / "tests" / "selector-screenshots";
  fs::create_directories(dir);
  EXPECT_TRUE(w->grab().save(QString::fromStdString((dir / name).string()))) << name;
}

class TargetSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureOffscreenApplication();
    QCoreApplication::setOrganizationName("halvo-tests");
    QCoreApplication::setApplicationName("target-selector");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settingsDir_.path().string()));
    useKeyTexts();
    window_ = std::make_unique<QWidget>();
    window_->resize(760, 560);
    window_->show();
  }

  pane::TargetSelectionDelegate recorder() {
    pane::TargetSelectionDelegate d;
    d.didChoosePathOfKind = [this](TargetSelector&, const OptPath& path, uint16_t kind) {
      choices_.push_back({path, kind});
    };
    return d;
  }

  // The local manager as it is made (it attaches disk images through the image tool), over a
  // folder holding a folder, a sparse bundle, an application package and an image file.
  std::unique_ptr<TargetSelector> folderSelector() {
    for (const char* folder : {"Folder", "Backup.sparsebundle/bands", "Tool.app/Contents"})
      fs::create_directories(items_ / folder);
    std::ofstream(items_ / "disk.img") << std::string(4096, '\0');
    std::ofstream(items_ / "notes.txt") << "x";
    auto selector = pane::newTargetSelector(std::make_shared<pane::LocalVolumeFileManager>(VLFileManager::create()));
    selector->setAllowDiskImageSelection(true);
    return selector;
  }

  QCheckBox* switchNamed(TargetSelector& s, const char* name) { return s.accessoryView()->findChild<QCheckBox*>(name); }

  // Chooses `name` in the running sheet and waits for the report.
  Choice choose(TargetSelector& s, const std::string& name) {
    const size_t before = choices_.size();
    s.browsePanel()->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(name));  // as typed
    static_cast<QDialog*>(s.browsePanel())->accept();  // public as a dialog's
    EXPECT_TRUE(processEventsUntil([&] { return choices_.size() > before; })) << name;
    return choices_.size() > before ? choices_.back() : Choice{};
  }

  TempDir settingsDir_, itemsDir_;
  fs::path items_ = itemsDir_.path();
  std::unique_ptr<QWidget> window_;  // made once the application exists
  std::vector<Choice> choices_;
};

TEST_F(TargetSelectorTest, FolderSheetReportsFolderPackageAndDiskImageKinds) {
  QSettings().setValue("VLTargetSelector.allowDiskImages", true);
  auto selector = folderSelector();
  struct Case {
    const char* name;
    bool packages, images;
    uint16_t kind;
  } cases[] = {
      {"Folder", false, true, pane::kTargetFolder},
      {"Backup.sparsebundle", false, true, pane::kTargetDiskImage},
      {"disk.img", false, true, pane::kTargetDiskImage},
      {"Tool.app", false, true, pane::kTargetPackage},
      {"Tool.app", true, false, pane::kTargetPackage},
      {"Tool.app", false, false, pane::kTargetFolder},
      {"Folder", true, false, pane::kTargetFolder},
  };
  bool shot = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.packages ? " packages" : "") + (c.images ? " images" : ""));
    QSettings().setValue("VLTargetSelector.allowPkgsSelection", c.packages);
    QSettings().setValue("VLTargetSelector.allowDiskImages", c.images);
    selector->browseForPath(items_.string(), "Choose", window_.get(), recorder());  // a sheet answers later
    QFileDialog* panel = selector->browsePanel();
    ASSERT_TRUE(panel && panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(switchNamed(*selector, "allowDiskImagesSwitch")->isEnabled());
    EXPECT_EQ(switchNamed(*selector, "allowDiskImagesSwitch")->isChecked(), c.images);
    if (!shot) {
      auto* list = panel->findChild<QListView*>("listView");
      ASSERT_TRUE(processEventsUntil([&] { return list && list->model()->rowCount(list->rootIndex()) >= 4; }));
      screenshot(panel, "folder-dialog.png");
      shot = true;
    }
    const Choice choice = choose(*selector, c.name);
    EXPECT_EQ(choice.path, (items_ / c.name).string());
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(selector->selectedPath(), choice.path);
    EXPECT_FALSE(selector->browsePanel());  // let go once reported
  }
}

TEST_F(TargetSelectorTest, CancellingTheSheetStoresTheSwitchesAndReportsNothing) {
  auto selector = folderSelector();
  selector->browseForPath(items_.string(), std::nullopt, window_.get(), recorder());
  ASSERT_TRUE(selector->browsePanel());
  switchNamed(*selector, "allowPackagesSwitch")->setChecked(true);
  switchNamed(*selector, "showInvisiblesSwitch")->setChecked(true);
  switchNamed(*selector, "allowDiskImagesSwitch")->setChecked(true);
  selector->browsePanel()->reject();
  ASSERT_TRUE(processEventsUntil([&] { return !choices_.empty(); }));
  EXPECT_EQ(choices_.back().path, std::nullopt);
  EXPECT_EQ(choices_.back().kind, pane::kTargetNothing);
  EXPECT_EQ(selector->selectedPath(), std::nullopt);
  QSettings stored;
  EXPECT_TRUE(stored.value("VLTargetSelector.allowPkgsSelection").toBool());
  EXPECT_TRUE(stored.value("VLTargetSelector.showInvisibles").toBool());
  EXPECT_TRUE(stored.value("VLTargetSelector.allowDiskImages").toBool());

  // The next browse starts from what was stored.
  selector->browseForPath(items_.string(), std::nullopt, window_.get(), recorder());
  EXPECT_TRUE(switchNamed(*selector, "showInvisiblesSwitch")->isChecked());
  EXPECT_TRUE(selector->browsePanel()->filter() & QDir::Hidden);
  selector->browsePanel()->reject();
  ASSERT_TRUE(processEventsUntil([&] { return choices_.size() == 2; }));
}

TEST_F(TargetSelectorTest, APackageShowsItsInsideOnlyWhilePackagesAreFolders) {
  auto selector = folderSelector();
  selector->browseForPath((items_ / "Tool.app").string(), std::nullopt, window_.get(), recorder());
  QFileDialog* panel = selector->browsePanel();
  auto* list = panel->findChild<QListView*>("listView");
  auto rows = [&] { return list->model()->rowCount(list->rootIndex()); };
  QCheckBox* packages = switchNamed(*selector, "allowPackagesSwitch");
  ASSERT_FALSE(packages->isChecked());
  packages->setChecked(true);
  ASSERT_TRUE(processEventsUntil([&] { return rows() == 1; }));  // "Contents"
  packages->setChecked(false);
  EXPECT_TRUE(processEventsUntil([&] { return rows() == 0; }));
  panel->reject();
}

TEST_F(TargetSelectorTest, OnlyDiskImagesOffersImageFilesWithoutSwitches) {
  auto selector = folderSelector();
  selector->setAllowDiskImageSelection(false);
  selector->setOnlyAllowDiskImageSelection(true);
  selector->browseForPath(items_.string(), std::nullopt, window_.get(), recorder());
  QFileDialog* panel = selector->browsePanel();
  EXPECT_TRUE(selector->allowDiskImageSelection());
  EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
  EXPECT_TRUE(panel->filter() & QDir::Hidden);
  EXPECT_FALSE(selector->accessoryView()->isVisible());
  EXPECT_TRUE(panel->nameFilters().first().contains("*.img"));
  panel->reject();
}

// Without a window the dialog is application-modal, yet opened like the sheet: the call
// returns at once, Qt's loop (its timers) goes on while the dialog is up, and the choice
// arrives through the delegate when it ends.
TEST_F(TargetSelectorTest, TheDialogOfItsOwnLeavesTheLoopGoingAndAnswersThroughTheDelegate) {
  auto selector = folderSelector();
  // Were the call to wait for the dialog, this ends it so that the test fails, not hangs.
  QTimer stuck;
  stuck.setSingleShot(true);
  QObject::connect(&stuck, &QTimer::timeout, [&] {
    if (selector->browsePanel()) selector->browsePanel()->reject();
  });
  stuck.start(10000);
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);

  selector->browseForPath(items_.string(), std::nullopt, nullptr, recorder());
  QFileDialog* panel = selector->browsePanel();
  ASSERT_TRUE(panel && panel->isVisible()) << "the call waited for the dialog to end";
  EXPECT_TRUE(choices_.empty());
  EXPECT_EQ(panel->windowModality(), Qt::ApplicationModal);
  ASSERT_TRUE(processEventsUntil([&] { return ticks >= 3; }));
  ASSERT_EQ(selector->browsePanel(), panel) << choices_.size();
  QPointer<QListView> list = panel->findChild<QListView*>("listView");
  ASSERT_TRUE(processEventsUntil([&] { return list && list->model()->rowCount(list->rootIndex()) >= 3; }));
  screenshot(panel, "folder-dialog-of-its-own.png");
  panel->findChild<QLineEdit*>("fileNameEdit")->setText("Folder");
  static_cast<QDialog*>(panel)->accept();
  ASSERT_TRUE(processEventsUntil([&] { return choices_.size() == 1; }));
  EXPECT_EQ(choices_[0].path, (items_ / "Folder").string());
  EXPECT_EQ(selector->selectedPath(), choices_[0].path);
  EXPECT_FALSE(selector->browsePanel());

  // Cancelled: nothing reported, and no switch stored (only a sheet stores them).
  selector->browseForPath(items_.string(), std::nullopt, nullptr, recorder());
  switchNamed(*selector, "showInvisiblesSwitch")->setChecked(true);
  selector->browsePanel()->reject();
  ASSERT_TRUE(processEventsUntil([&] { return choices_.size() == 2; }));
  EXPECT_EQ(choices_[1].kind, pane::kTargetNothing);
  EXPECT_EQ(selector->selectedPath(), std::nullopt);
  EXPECT_FALSE(QSettings().contains("VLTargetSelector.showInvisibles"));

  // A delegate without the kind form hears the path alone.
  std::vector<OptPath> paths;
  pane::TargetSelectionDelegate plain;
  plain.didChoosePath = [&](TargetSelector&, const OptPath& p) { paths.push_back(p); };
  selector->browseForPath(items_.string(), std::nullopt, nullptr, plain);
  selector->browsePanel()->reject();
  ASSERT_TRUE(processEventsUntil([&] { return !paths.empty(); }));
  EXPECT_EQ(paths, std::vector<OptPath>{std::nullopt});
}

FakeVolume volumeNamed(const std::string& root, const std::string& name, bool server = false) {
  FakeVolume v;
  v.root = root;
  v.name = name;
  v.serverAddress = server ? 0x7FFFFFFF : 0;
  return v;
}

QAbstractItemModel* volumeRows(TargetSelector& s) { return s.volumePanel()->findChild<QTableView*>()->model(); }

std::vector<std::string> listedNames(TargetSelector& s) {
  std::vector<std::string> names;
  QAbstractItemModel* m = volumeRows(s);
  for (int row = 0; row < m->rowCount(); ++row) names.push_back(m->index(row, 1).data().toString().toStdString());
  return names;
}

TEST_F(TargetSelectorTest, VolumeSheetListsByNameSelectsTheGivenVolumeAndFollowsNewMounts) {
  auto fm = fakeWith({volumeNamed("/media/data", "Data"), volumeNamed("/media/archive", "Archive"),
                      volumeNamed("/Volumes/share", "Share", true)});
  auto selector = pane::newTargetSelector(fm);
  EXPECT_FALSE(selector->browseForVolumePath("/media/data", "Use", window_.get(), recorder()));
  QDialog* sheet = selector->volumePanel();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(listedNames(*selector), (std::vector<std::string>{"Archive", "Data"}));  // no server of another machine
  auto* select = sheet->findChild<QPushButton*>("volumesSelectButton");
  EXPECT_EQ(select->text(), "Use");
  EXPECT_TRUE(select->isEnabled());  // "Data" is selected
  screenshot(sheet, "volume-sheet.png");

  // An image attached while the sheet is up shows at the next check (every 5 s).
  QElapsedTimer clock;
  clock.start();
  fm->script([](FakeFileManager::Script& s) { s.volumes.push_back(volumeNamed("/media/disk-image", "Backup Image")); });
  ASSERT_TRUE(processEventsUntil([&] { return volumeRows(*selector)->rowCount() == 3; }));
  EXPECT_LT(clock.elapsed(), 30000);  // at the first check after the mount, on a loaded machine too
  EXPECT_EQ(listedNames(*selector), (std::vector<std::string>{"Archive", "Backup Image", "Data"}));
  screenshot(sheet, "volume-sheet-after-attach.png");

  select->click();
  ASSERT_TRUE(processEventsUntil([&] { return !choices_.empty(); }));
  EXPECT_EQ(choices_[0].path, "/media/data");  // still selected, a row further down
  EXPECT_EQ(choices_[0].kind, pane::kTargetVolume);
  EXPECT_FALSE(sheet->isVisible());

  selector->setAllowAgentServers(true);
  selector->browseForVolumePath(std::nullopt, std::nullopt, window_.get(), recorder());
  EXPECT_EQ(listedNames(*selector).size(), 4u);
  EXPECT_FALSE(sheet->findChild<QPushButton*>("volumesSelectButton")->isEnabled());  // nothing selected
  sheet->findChild<QPushButton*>("volumesCancelButton")->click();
  ASSERT_TRUE(processEventsUntil([&] { return choices_.size() == 2; }));
  EXPECT_EQ(choices_[1].path, std::nullopt);
  EXPECT_EQ(choices_[1].kind, pane::kTargetNothing);
}

TEST_F(TargetSelectorTest, AnEmptyVolumeListBeepsAndShowsNothingAlsoForAManagerThatCannotConnect) {
  int beeps = 0;
  auto empty = pane::newTargetSelector(fakeWith({}));
  empty->setBeep([&] { ++beeps; });
  EXPECT_FALSE(empty->browseForVolumePath(std::nullopt, std::nullopt, window_.get(), recorder()));
  EXPECT_EQ(beeps, 1);
  EXPECT_FALSE(empty->volumePanel()->isVisible());

  // The local manager's server volumes stay listed without allowAgentServers.
  auto local = std::make_shared<FakeFileManager>(FakeFileManager::Script{});
  local->script([](FakeFileManager::Script& s) {
    s.local = true;
    s.volumes = {volumeNamed("/Volumes/share", "Share", true)};
  });
  local->connect();
  auto selector = pane::newTargetSelector(local);
  selector->setBeep([&] { ++beeps; });
  ASSERT_EQ(selector->mountedVolumes().size(), 1u);

  // A local manager that cannot connect makes no specifiers: nothing to list.
  local->setConnected(false);
  local->script([](FakeFileManager::Script& s) { s.connectSucceeds = false; });
  EXPECT_FALSE(selector->browseForVolumePath("/elsewhere", std::nullopt, window_.get(), recorder()));
  EXPECT_EQ(beeps, 2);
  EXPECT_FALSE(selector->volumePanel()->isVisible());
  EXPECT_TRUE(choices_.empty());
}

TEST_F(TargetSelectorTest, ASheetWhoseWindowClosesTakesItsCheckAlong) {
  auto fm = fakeWith({volumeNamed("/media/data", "Data")});
  auto selector = pane::newTargetSelector(fm);
  selector->browseForVolumePath(std::nullopt, std::nullopt, window_.get(), recorder());
  ASSERT_TRUE(selector->volumePanel()->isVisible());
  window_.reset();
  fm->script([](FakeFileManager::Script& s) { s.volumes.push_back(volumeNamed("/media/more", "More")); });
  bool waited = false;
  QTimer::singleShot(6000, [&] { waited = true; });  // past the next check
  ASSERT_TRUE(processEventsUntil([&] { return waited; }));
  // A new sheet on a new window works as before.
  window_ = std::make_unique<QWidget>();
  window_->show();
  selector->browseForVolumePath(std::nullopt, std::nullopt, window_.get(), recorder());
  EXPECT_EQ(listedNames(*selector), (std::vector<std::string>{"Data", "More"}));
  selector->volumePanel()->reject();
}

}  // namespace
}  // namespace ha::test
