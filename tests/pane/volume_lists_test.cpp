// labels: integration
// The volume whitelist and the directory-service domains of the settings window, offscreen:
// the volume picker over real mounts (loop-mounted ext4 and xfs images, a tmpfs and a bind
// mount, checked against findmnt), the lists as stored (read back with plistlib), icons as
// identify sees them, drops from a file manager, the remove confirmation, the warnings and
// the domain picker over the directory services.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "../base/python_oracle.h"
#include "net/directory_services.h"
#include "pane/settings_pane_fixture.h"
#include "pane/ui/volume_entries.h"
#include "platform/volume_facts.h"
#include "support/command_output.h"
#include "support/loop_volume.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using test::waitForPane;

// Runs the Python helper with a command word first ("volumes", "domains" or "icon") and returns
// its output as lines. It reads the preference file apart from the program's own code, so a fault
// shared by writer and reader would still show.
std::vector<std::string> oracle(const std::vector<std::string>& args) {
  return test::runOracle("../pane/volume_list_oracle.py", args);
}

// Commands end their output with a newline, which would spoil a comparison. Testing for empty
// first keeps back() off an empty string.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Drives the settings window through its widgets and compares two views of the result: the lists
// the window holds, from pane_->lists(), and the lists in the preference file, from stored().
class VolumeListsTest : public test::SettingsPaneFixture {
 protected:
  void SetUp() override {
    // Mounting the test images needs root, so this is settled before the fixture is built.
    HA_REQUIRE_ROOT();
    SettingsPaneFixture::SetUp();
  }

  // The window unlocked on the user paths (or user mappings) group.
  void openOnGroup(int tag) {
    // The order matters: the window is opened and unlocked before the tab and then the group are
    // chosen.
    open();
    unlock();
    selectTab(1);
    auto* groups = find<QComboBox>("_advancedSettingsGroupPopUp");
    // The group is found by the tag kept as item data, not by its place in the menu. The tests use
    // 3 for the volume whitelist and 4 for the domains.
    groups->setCurrentIndex(groups->findData(tag));
    // QComboBox does not emit `activated` for an index set from code, so the action is called
    // directly.
    pane_->actions().advancedSettingsGroupChanged();
  }
  void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }
  QTableWidget* pickerTable() { return pane_->lists().volumeBrowserPanel()->findChild<QTableWidget*>("_volumeBrowserTable"); }
  QPushButton* pickerSelect() { return pane_->lists().volumeBrowserPanel()->findChild<QPushButton*>("_volumeBrowserPanelSelectButton"); }
  // The paths come in the order of mountedVolumes(), which pickerRowOf() takes to be the order of
  // the table's rows.
  std::vector<std::string> pickerPaths() {
    std::vector<std::string> paths;
    for (const Value& e : pane_->lists().mountedVolumes()) paths.push_back(e.find(kVolumePathKey)->stringValue());
    return paths;
  }
  // The position in the path list serves as the table row, so the third path gives row 2. The
  // result is -1 when the mount point is not offered, which callers test for.
  int pickerRowOf(const fs::path& mountPoint) {
    auto paths = pickerPaths();
    auto it = std::find(paths.begin(), paths.end(), mountPoint.string());
    return it == paths.end() ? -1 : int(it - paths.begin());
  }
  // A mouse press on the row, as a user picks a volume.
  void pressRow(QTableWidget* table, int row) {
    // Column 1 holds the name. visualRect gives viewport coordinates, which is why the click goes
    // to the viewport and not to the table itself.
    const QRect rect = table->visualRect(table->model()->index(row, 1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
  }
  // Goes the whole way through the picker: open it, press the row, press Select, then wait until
  // the panel has closed, so a caller can read the stored list next. A failed ASSERT here leaves
  // this helper and not the test that called it.
  void pickVolume(const fs::path& mountPoint) {
    click("_volumeWhitelistAddButton");
    ASSERT_TRUE(pane_->lists().volumeBrowserPanel()->isVisible());
    const int row = pickerRowOf(mountPoint);
    ASSERT_GE(row, 0) << mountPoint;
    pressRow(pickerTable(), row);
    ASSERT_TRUE(pickerSelect()->isEnabled());
    QTest::mouseClick(pickerSelect(), Qt::LeftButton);
    waitForPane([&] { return !pane_->lists().volumeBrowserPanel()->isVisible(); });
  }
  // The stored list's lines, {"absent"} when it is not stored.
  std::vector<std::string> stored(const char* list) {
    settle();  // the window's writes, off Qt's thread, have been made
    std::vector<std::string> lines = oracle({list, domainFile()});
    EXPECT_FALSE(lines.empty()) << "the oracle failed";
    // An empty result is returned before lines[0] is read. "absent" is passed on as it is, so a
    // caller can tell a list that was not stored from one stored empty.
    if (lines.empty() || lines[0] == "absent") return lines;
    // The first line is a count and the rest are the entries: three lines must begin with "2
    // entries".
    EXPECT_EQ(lines[0], std::to_string(lines.size() - 1) + " entries");
    // The count line is dropped, so "0 entries" becomes an empty vector, unlike {"absent"}.
    return {lines.begin() + 1, lines.end()};
  }
  std::vector<std::string> storedVolumes() { return stored("volumes"); }
  std::vector<std::string> storedDomains() { return stored("domains"); }
  std::string domainFile() { return (dir_.path() / (std::string(kPrefPaneDomain) + ".plist")).string(); }
  // isHidden() looks at the label's own state, whereas isVisible() would also depend on the
  // windows and groups around it.
  bool warningShown(const char* field) { return !find<QLabel>(field)->isHidden(); }
};

TEST_F(VolumeListsTest, ThePickerListsTheImagesButNeitherATmpfsNorABindMount) {
  test::LoopVolume ext4("ext4"), xfs("xfs"), scratch("tmpfs");
  ASSERT_TRUE(ext4.ready() && xfs.ready() && scratch.ready());
  fs::create_directory(ext4 / "shared");
  // The bind mount shows a directory of the ext4 image and so has the type ext4 as well. A filter
  // by file system type alone would let it through.
  const fs::path bound = ext4.bind(ext4 / "shared");
  ASSERT_FALSE(bound.empty());
  // The add button is disabled while the whitelist is off, so it is switched on before the window
  // opens.
  store_->setPreferenceUseVolumeWhitelist(true);
  openOnGroup(3);
  click("_volumeWhitelistAddButton");
  ASSERT_TRUE(pane_->lists().volumeBrowserPanel()->isVisible());
  EXPECT_EQ(pane_->lists().volumeBrowserPanel()->windowModality(), Qt::WindowModal);

  struct Case {
    fs::path mountPoint;
    const char* findmntType;
    bool listed;
  };
  for (const Case& c : {Case{ext4.mountPoint(), "ext4", true}, Case{xfs.mountPoint(), "xfs", true},
                        Case{scratch.mountPoint(), "tmpfs", false}, Case{bound, "ext4", false}}) {
    // Confirms that the mount is really there with the expected type; otherwise a mount that
    // failed would pass as "not listed".
    EXPECT_EQ(trimmed(test::commandOutput("findmnt -n -o FSTYPE --mountpoint " + c.mountPoint.string())), c.findmntType)
        << c.mountPoint;
    EXPECT_EQ(pickerRowOf(c.mountPoint) >= 0, c.listed) << c.mountPoint;
  }
  // Everything listed is a mount of no pseudo file system (mounts of other tests on the
  // machine may have gone since the picker opened).
  for (const std::string& path : pickerPaths()) {
    // Several mounts can be stacked on one point, and findmnt prints a line for each, so one is
    // kept. An empty answer means the mount has gone and is accepted below.
    const std::string type = trimmed(test::commandOutput("findmnt -n -o FSTYPE --mountpoint '" + path + "' | head -1"));
    EXPECT_TRUE(type.empty() || volumeTypeKind(type) != VolumeTypeKind::Pseudo) << path << " " << type;
  }
  // The table shows each volume's name; an image without a label by its mount point's name.
  const int row = pickerRowOf(xfs.mountPoint());
  EXPECT_EQ(pickerTable()->rowCount(), int(pickerPaths().size()));
  EXPECT_EQ(pickerTable()->item(row, 1)->text(), "volume");
  // The icon is held as the decoration of column 0, not as text.
  EXPECT_FALSE(pickerTable()->item(row, 0)->data(Qt::DecorationRole).isNull());

  // Select follows the selection: the keyboard moves it (only a changed row tells), Tab leaves.
  EXPECT_FALSE(pickerSelect()->isEnabled());
  pickerTable()->setFocus();
  QTest::keyClick(pickerTable(), Qt::Key_Down);
  EXPECT_TRUE(pickerSelect()->isEnabled());
  // By default a Qt table uses Tab to step through its cells. Here it must give up the focus, so
  // that the keyboard can get from the list to the buttons.
  QTest::keyClick(pickerTable(), Qt::Key_Tab);
  EXPECT_FALSE(pickerTable()->hasFocus());
  QTest::keyClick(pane_->lists().volumeBrowserPanel(), Qt::Key_Escape);
  waitForPane([&] { return !pane_->lists().volumeBrowserPanel()->isVisible(); });
  // Cancelling must leave the preference unwritten, which is not the same as writing an empty
  // list.
  EXPECT_EQ(storedVolumes(), std::vector<std::string>{"absent"}) << "cancelled: nothing stored";
}

TEST_F(VolumeListsTest, APickedVolumeIsStoredWholeOnceAndAnotherIconMakesASecondEntry) {
  test::LoopVolume ext4("ext4");
  ASSERT_TRUE(ext4.ready());
  const std::string path = ext4.mountPoint().string();
  store_->setPreferenceUseVolumeWhitelist(true);
  openOnGroup(3);
  EXPECT_TRUE(warningShown("_userPathsAlertField")) << "on and empty";
  pickVolume(ext4.mountPoint());
  std::vector<std::string> stored = storedVolumes();
  ASSERT_EQ(stored.size(), 1u);
  // A line reads path, name and a part that varies with the icon, parted by '|'. Cutting at the
  // last '|' leaves path and name to compare.
  EXPECT_EQ(stored[0].substr(0, stored[0].rfind('|')), path + "|volume");
  EXPECT_FALSE(warningShown("_userPathsAlertField"));
  EXPECT_EQ(find<QTableWidget>("_volumeWhitelistTable")->item(0, 1)->text(), "volume");

  // The icon: a 32x32 TIFF.
  const std::string icon = (dir_.path() / "icon.tiff").string();
  // Has the icon of entry 0 written to a file, for identify to examine.
  oracle({"icon", domainFile(), "0", icon});
  EXPECT_EQ(test::commandOutput("identify -format '%m %w %h' " + icon), "TIFF 32 32");

  pickVolume(ext4.mountPoint());
  EXPECT_EQ(storedVolumes(), stored) << "the same entry again";

  // The same volume stored with other icon bytes (an older theme) is another entry.
  Value older = pane_->lists().volumeWhiteList().front();
  QImage red(kVolumeIconSize, kVolumeIconSize, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray tiff;
  QBuffer buffer(&tiff);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&buffer, "TIFF"));
  older.set(kVolumeIconKey, Value::data(tiff.constData(), size_t(tiff.size())));
  // The window goes before the store is changed, so that the one opened next starts from the
  // changed list.
  pane_.reset();
  store_->setPreferenceVolumeWhitelist({older});
  openOnGroup(3);
  pickVolume(ext4.mountPoint());
  stored = storedVolumes();
  // An entry counts as a duplicate only when its icon matches too. The stored red icon differs
  // from the one the picker supplies, so the pick adds a second entry.
  ASSERT_EQ(stored.size(), 2u);
  // Path and name agree, so the difference found next lies in the icon part.
  EXPECT_EQ(stored[0].substr(0, stored[0].rfind('|')), stored[1].substr(0, stored[1].rfind('|')));
  EXPECT_NE(stored[0], stored[1]);
}

TEST_F(VolumeListsTest, AFileDroppedBetweenRowsAddsItsVolumeAndOtherDropsAreRefused) {
  test::LoopVolume ext4("ext4");
  ASSERT_TRUE(ext4.ready());
  fs::create_directories(ext4 / "deep/folder");
  std::ofstream(ext4 / "deep/folder/file.txt") << "x";
  const std::string file = (ext4 / "deep/folder/file.txt").string();
  store_->setPreferenceUseVolumeWhitelist(true);
  // One entry to begin with gives the table a row to drop onto and a place below it.
  store_->setPreferenceVolumeWhitelist({volumeEntryFor("/", bundle_)});
  openOnGroup(3);
  auto* table = find<QTableWidget>("_volumeWhitelistTable");
  ASSERT_EQ(table->rowCount(), 1);
  const QPoint ontoRow = table->visualRect(table->model()->index(0, 1)).center();
  // Worked out anew at each call, since the last row moves down once an entry is added. Six pixels
  // under its bottom edge lies outside the row.
  auto belowLast = [&] {
    const QRect last = table->visualRect(table->model()->index(table->rowCount() - 1, 1));
    return QPoint(last.center().x(), last.bottom() + 6);
  };

  QMimeData files, text;
  // Two addresses in one drop: a file deep inside the image, and "/", which is listed already. The
  // list must therefore grow from one entry to two, not to three.
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(file)), QUrl::fromLocalFile("/")});
  text.setText(QString::fromStdString(file));
  // What a drag over the table is told, and what a drop does.
  auto drop = [&](const QMimeData& data, QPoint at) {
    // A drag is imitated by sending its events to the viewport in their natural order: enter,
    // move, drop. The answer to the move is kept apart from the answer to the drop, because the
    // first is what the user sees while dragging.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &move);
    const bool offered = move.isAccepted();
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &dropped);
    return std::pair{offered, dropped.isAccepted()};
  };
  struct Case {
    const char* what;
    const QMimeData* data;
    QPoint at;
    bool taken;
  };
  // Each case has one thing wrong: the first has good data in a bad place, the second a good place
  // but plain text, even though that text names the same file.
  for (const Case& c : {Case{"a file onto a row", &files, ontoRow, false}, Case{"text only", &text, belowLast(), false}}) {
    // Offer and drop must agree; a drag shown as welcome and then refused would fail here.
    EXPECT_EQ(drop(*c.data, c.at), std::pair(c.taken, c.taken)) << c.what;
    EXPECT_EQ(storedVolumes().size(), 1u) << c.what;
  }
  EXPECT_EQ(drop(files, belowLast()), std::pair(true, true));
  // findmnt -T names the mount that holds the file, which gives an expected path that does not
  // come from the program.
  const std::string holder = trimmed(test::commandOutput("findmnt -n -o TARGET -T " + file));
  EXPECT_EQ(holder, ext4.mountPoint().string());
  std::vector<std::string> stored = storedVolumes();
  ASSERT_EQ(stored.size(), 2u);
  // Cut at the first '|', which leaves the path alone.
  EXPECT_EQ(stored[1].substr(0, stored[1].find('|')), holder) << "the volume, not the file";
  EXPECT_EQ(drop(files, belowLast()), std::pair(true, true)) << "listed already: taken without a change";
  EXPECT_EQ(storedVolumes(), stored);
}

TEST_F(VolumeListsTest, ReturnKeepsAnEntryRemoveRemovesItAndAnEmptyWhitelistWarns) {
  store_->setPreferenceUseVolumeWhitelist(true);
  store_->setPreferenceVolumeWhitelist({volumeEntryFor("/", bundle_)});
  openOnGroup(3);
  auto* table = find<QTableWidget>("_volumeWhitelistTable");
  auto* remove = find<QPushButton>("_volumeWhitelistDeleteButton");
  EXPECT_FALSE(remove->isEnabled()) << "no row selected";
  table->selectRow(0);
  ASSERT_TRUE(remove->isEnabled());

  QTest::mouseClick(remove, Qt::LeftButton);
  // The confirmation is fetched after the click that brings it up.
  QMessageBox* confirmation = pane_->lists().removeConfirmation();
  ASSERT_TRUE(confirmation && confirmation->isVisible());
  // Cancel is the default button, so a hasty Return keeps the entry.
  EXPECT_EQ(confirmation->defaultButton()->text().toStdString(), bundle_.localizedString("CANCEL"));
  QTest::keyClick(confirmation, Qt::Key_Return);
  waitForPane([&] { return !confirmation->isVisible(); });
  // Checked in the window and in the file, since either could have lost the entry alone.
  EXPECT_EQ(pane_->lists().volumeWhiteList().size(), 1u);
  EXPECT_EQ(storedVolumes().size(), 1u);
  EXPECT_FALSE(warningShown("_userPathsAlertField"));

  QTest::mouseClick(remove, Qt::LeftButton);
  answerSheet(bundle_.localizedString("REMOVE").c_str());
  EXPECT_TRUE(pane_->lists().volumeWhiteList().empty());
  EXPECT_EQ(storedVolumes(), std::vector<std::string>{}) << "stored as an empty list";
  EXPECT_EQ(table->rowCount(), 0);
  // The whitelist is still on and now lists nothing, which is the state the warning is for.
  EXPECT_TRUE(warningShown("_userPathsAlertField"));
  EXPECT_TRUE(warningShown("_userPathsAlertIcon"));
  // The row went together with its selection, so there is nothing left to remove.
  EXPECT_FALSE(remove->isEnabled());

  // Off: no warning, and the table and its buttons stop responding.
  find<QCheckBox>("_volumeWhitelistCheckbox")->click();
  // The window writes its preferences off Qt's thread, so the store is read after those writes are
  // done.
  settle();
  EXPECT_FALSE(store_->preferenceUseVolumeWhitelist());
  EXPECT_FALSE(warningShown("_userPathsAlertField"));
  EXPECT_FALSE(table->isEnabled());
  EXPECT_FALSE(find<QPushButton>("_volumeWhitelistAddButton")->isEnabled());
}

TEST_F(VolumeListsTest, TheDomainWarningAndTableFollowBothSwitches) {
  store_->setPreferenceUseDirectoryServices(true);
  store_->setPreferenceLimitToDomains(true);
  openOnGroup(4);
  auto* table = find<QTableWidget>("_directoryServicesDomainTable");
  auto* use = find<QCheckBox>("_useDirectoryServicesCheckbox");
  auto* limit = find<QCheckBox>("_directoryServicesLimitToDomainsCheckbox");
  // The checkbox to click and the state expected after it: whether the warning shows, whether the
  // table and its add button respond, and whether the limit checkbox does.
  struct Case {
    const char* what;
    QCheckBox* clicked;
    bool warning, tableOn, limitOn;
  };
  // Both switches start on with no domain listed, so the warning is there from the beginning.
  EXPECT_TRUE(warningShown("_userMappingsAlertField"));
  EXPECT_TRUE(table->isEnabled());
  // The cases build on one another, so their order matters: each click starts from the state the
  // last one left. Switching the limit off leaves its own checkbox usable, while switching the
  // directory services off disables that as well.
  for (const Case& c : {Case{"limit off", limit, false, false, true}, Case{"limit on", limit, true, true, true},
                        Case{"use off", use, false, false, false}, Case{"use on", use, true, true, true}}) {
    c.clicked->click();
    EXPECT_EQ(warningShown("_userMappingsAlertField"), c.warning) << c.what;
    EXPECT_EQ(warningShown("_userMappingsAlertIcon"), c.warning) << c.what;
    EXPECT_EQ(table->isEnabled(), c.tableOn) << c.what;
    EXPECT_EQ(find<QPushButton>("_directoryServicesDomainListAddButton")->isEnabled(), c.tableOn) << c.what;
    EXPECT_EQ(limit->isEnabled(), c.limitOn) << c.what;
    // The table stays empty throughout, so the warning comes and goes with the switches alone.
    EXPECT_EQ(table->rowCount(), 0) << c.what;
  }
  settle();
  // Each switch was clicked twice, so both must be stored as on again.
  EXPECT_EQ(store_->preferenceUseDirectoryServices(), true);
  EXPECT_EQ(store_->preferenceLimitToDomains(), true);
}

TEST_F(VolumeListsTest, TheDomainPickerOffersTheDirectoryNodesAndAddsOneOnce) {
  store_->setPreferenceUseDirectoryServices(true);
  store_->setPreferenceLimitToDomains(true);
  openOnGroup(4);
  VLNDirectoryServices directory;
  const std::vector<std::string> nodes = directory.getNodes();
  // Row 1 is picked below, which needs at least two nodes.
  ASSERT_GE(nodes.size(), 2u);
  // The second round picks the same node again, and the stored list must still hold it once.
  for (int round = 0; round < 2; ++round) {
    click("_directoryServicesDomainListAddButton");
    QDialog* panel = pane_->lists().domainBrowserPanel();
    ASSERT_TRUE(panel && panel->isVisible());
    auto* picker = panel->findChild<QTableWidget*>("_domainBrowserTable");
    ASSERT_EQ(picker->rowCount(), int(nodes.size()));
    // Compared row by row, so the order of the nodes counts as well as their names.
    for (int row = 0; row < picker->rowCount(); ++row) EXPECT_EQ(picker->item(row, 0)->text().toStdString(), nodes[size_t(row)]);
    auto* select = panel->findChild<QPushButton*>("_domainBrowserPanelSelectButton");
    EXPECT_FALSE(select->isEnabled());
    // Rows count from 0, so this picks nodes[1], the second one.
    picker->selectRow(1);
    ASSERT_TRUE(select->isEnabled());
    QTest::mouseClick(select, Qt::LeftButton);
    waitForPane([&] { return !panel->isVisible(); });
    EXPECT_EQ(storedDomains(), std::vector<std::string>{nodes[1]}) << "round " << round;
  }
  EXPECT_FALSE(warningShown("_userMappingsAlertField"));
  auto* table = find<QTableWidget>("_directoryServicesDomainTable");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text().toStdString(), nodes[1]);

  // Removing the last domain asks first, and then warns.
  table->selectRow(0);
  QTest::mouseClick(find<QPushButton>("_directoryServicesDomainListDeleteButton"), Qt::LeftButton);
  answerSheet(bundle_.localizedString("REMOVE").c_str());
  // The list is stored empty and not taken out of the file, which would read {"absent"}.
  EXPECT_EQ(storedDomains(), std::vector<std::string>{});
  EXPECT_TRUE(warningShown("_userMappingsAlertField"));
}

}  // namespace
}  // namespace ha
