/*
 * Lets the user pick a folder, a disk image or a mounted volume in one of two Qt panels and
 * reports the choice to a delegate. A browse call stores the delegate, sets up its panel and
 * returns without waiting; the panel's finished signal brings the answer later. The folder panel
 * is made anew for each browse and borrows a view with three switches that outlives it. The volume
 * panel is kept between browses and shows a cached, sorted list, which a timer checks against the
 * mounted paths by digest.
 */
#include "pane/model_ui/target_selector.h"

#include <algorithm>

#include "base/console_log.h"
#include "base/general_cipher.h"
#include "filemanager/ops/packages.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace ha::pane {
namespace {

// The switch states are kept in QSettings under these three keys, read when a folder browse starts
// and written when a sheet ends. Renaming a key loses the user's saved choice.
constexpr const char* kAllowPackagesKey = "VLTargetSelector.allowPkgsSelection";
constexpr const char* kShowInvisiblesKey = "VLTargetSelector.showInvisibles";
constexpr const char* kAllowDiskImagesKey = "VLTargetSelector.allowDiskImages";
constexpr int kVolumeRefreshMilliseconds = 5000;
constexpr int kIconColumn = 0, kNameColumn = 1;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Only the text after the last dot counts, and the extension is given without its dot:
// "Disk.SparseBundle" matches "sparsebundle".
bool hasExtension(const std::string& path, const char* extension) {
  return QFileInfo(qs(path)).suffix().compare(QLatin1String(extension), Qt::CaseInsensitive) == 0;
}

// QDir::match ignores case, so "Disk.ISO" matches "*.iso".
bool isDiskImageName(const QString& name) {
  for (const QString& pattern : diskImageNameFilters())
    if (QDir::match(pattern, name)) return true;
  return false;
}

// Hides what lies inside a package while packages are not treated as folders, so that a
// package shows as one item.
class PackageFilter : public QSortFilterProxyModel {
 public:
  void setPackagesAsFolders(bool on) {
    // Filtering again walks the whole tree shown, so it is done only when the setting really
    // changes.
    if (on == packagesAsFolders_) return;
    packagesAsFolders_ = on;
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int, const QModelIndex& parent) const override {
    if (packagesAsFolders_) return true;
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!files) return true;
    // The walk starts at the parent, not at the row itself. A package P still shows, because only
    // the folders above it are tested, while P/Contents and everything deeper is refused because P
    // is among its ancestors.
    for (QModelIndex p = parent; p.isValid(); p = p.parent())
      if (files->isDir(p) && ops::isPackageExtension(QFileInfo(files->fileName(p)).suffix().toStdString()))
        return false;
    return true;
  }

 private:
  bool packagesAsFolders_ = true;
};

// The folder dialog: folders, and with disk images allowed image files too (Qt's folder
// mode takes folders only).
class BrowsePanel : public QFileDialog {
 public:
  explicit BrowsePanel(QWidget* parent) : QFileDialog(parent) {
    setObjectName("VLTargetSelectorBrowsePanel");
    // The proxy model, the button lookup below and the accessory row in the grid all need Qt's own
    // widgets, which a native dialog does not have.
    setOption(QFileDialog::DontUseNativeDialog, true);
    filter_ = new PackageFilter;
    // The dialog takes over the proxy as its child and puts its own file system model behind it,
    // so filter_ is a plain pointer that must not be deleted here.
    setProxyModel(filter_);
    // Qt disables the choose button for files in folder mode; an image file may be chosen.
    connect(this, &QFileDialog::currentChanged, this, [this](const QString& path) {
      if (allowImageFiles_ && QFileInfo(path).isFile() && isDiskImageName(QFileInfo(path).fileName()))
        if (auto* box = findChild<QDialogButtonBox*>())
          if (auto* open = box->button(QDialogButtonBox::Open)) open->setEnabled(true);
    });
  }
  void setPackagesAsFolders(bool on) { filter_->setPackagesAsFolders(on); }
  void setAllowImageFiles(bool on) {
    // The flag is stored in any file mode, but the options below change only in folder mode; the
    // disk image mode set by browseForPath keeps its own name filters.
    allowImageFiles_ = on;
    if (fileMode() == QFileDialog::Directory) {
      // Files appear only once this option is off, and the name filters then narrow them to
      // images.
      setOption(QFileDialog::ShowDirsOnly, !on);
      if (on)
        setNameFilters({QStringLiteral("Folders and disk images (%1)").arg(diskImageNameFilters().join(' '))});
      else
        setNameFilters({QStringLiteral("Folders (*)")});
    }
  }
  void accept() override {
    const QStringList files = selectedFiles();
    if (allowImageFiles_ && fileMode() == QFileDialog::Directory && !files.isEmpty()) {
      const QFileInfo info(files.first());
      if (info.isFile() && isDiskImageName(info.fileName())) {
        // QFileDialog::accept would not take a file in folder mode, so its check is passed over by
        // calling the base dialog directly. Both ways end in finished, the signal browseForPath
        // listens to.
        QDialog::accept();
        return;
      }
    }
    QFileDialog::accept();
  }

 private:
  PackageFilter* filter_;
  bool allowImageFiles_ = false;
};

}  // namespace

QStringList diskImageNameFilters() {
  // Raw images: a file system filling the file, or an MBR or GPT partition table.
  return {"*.img", "*.iso", "*.raw"};
}

// The volume list: an icon column and a name column over the selector's volumes.
class VolumeTableModel : public QAbstractTableModel {
 public:
  explicit VolumeTableModel(TargetSelector& selector) : selector_(selector) {}

  int rowCount(const QModelIndex& parent) const override {
    // A valid parent would mean rows below a cell, which a table does not have. For the top level,
    // mountedVolumes builds the list if there is none yet.
    return parent.isValid() ? 0 : int(selector_.mountedVolumes().size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == kIconColumn ? QStringLiteral("volIcon") : QStringLiteral("volName");
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const auto& volumes = selector_.mountedVolumes();
    // The view may still ask for a row of an earlier, longer list, so the row is checked against
    // the current one.
    if (!index.isValid() || index.row() >= int(volumes.size())) return {};
    const VolumeSpecifierPtr& v = volumes[size_t(index.row())];
    if (index.column() == kNameColumn && role == Qt::DisplayRole) return qs(v->volumeName().value_or(""));
    if (index.column() == kIconColumn && role == Qt::DecorationRole) return iconOf(*v);
    return {};
  }
  void reset() {
    // Nothing stands between the two calls because the selector has already replaced its list; the
    // pair only makes the view read everything again. It also clears the selection, which
    // volumeRefreshCheck therefore restores.
    beginResetModel();
    endResetModel();
  }

 private:
  // The volume's own picture when it has one here (the manager's picture files, else its
  // TIFF picture), else the style's drive.
  static QIcon iconOf(VolumeSpecifier& v) {
    const auto f = v.fields();
    if (f.volumeIcon) {
      QIcon icon;
      // Picture files that do not exist on this machine are passed over. If none is left the icon
      // stays null and the TIFF picture gets its turn. The width serves for both sides, so the
      // pictures are taken as square.
      for (const auto& r : *f.volumeIcon)
        if (QFileInfo::exists(qs(r.file))) icon.addFile(qs(r.file), QSize(int(r.width), int(r.width)));
      if (!icon.isNull()) return icon;
    }
    QPixmap picture;
    if (f.volumeIconTIFF && picture.loadFromData(f.volumeIconTIFF->data(), uint(f.volumeIconTIFF->size())))
      return QIcon(picture);
    return QApplication::style()->standardIcon(f.fsOnServer ? QStyle::SP_DriveNetIcon : QStyle::SP_DriveHDIcon);
  }

  TargetSelector& selector_;
};

TargetSelector::TargetSelector(std::shared_ptr<VolumeFileManager> fileManager) : fileManager_(std::move(fileManager)) {
  // The timer is only set up here; browseForVolumePath starts it once a panel is about to show.
  volumeRefreshTimer_.setInterval(kVolumeRefreshMilliseconds);
  connect(&volumeRefreshTimer_, &QTimer::timeout, this, [this] { volumeRefreshCheck(); });
}

TargetSelector::~TargetSelector() {
  volumeRefreshTimer_.stop();
  // The order matters. The accessory view is taken back from the browse panel first, and unload
  // then deletes it. Doing this in the destructor's body keeps the members alive while the volume
  // panel's destroyed handler writes to them.
  releaseBrowsePanel();
  unload();
}

std::unique_ptr<TargetSelector> newTargetSelector(std::shared_ptr<VolumeFileManager> fileManager) {
  return std::make_unique<TargetSelector>(std::move(fileManager));
}

void TargetSelector::beep() {
  if (beep_)
    beep_();
  else
    QApplication::beep();
}

// ---- The interface objects ----

void TargetSelector::loadInterface() {
  // Each half is built only if its pointer is empty, so this can be called before every use and
  // rebuilds just what is gone.
  if (!browseAccessoryView_) {
    auto* view = new QWidget;
    view->setObjectName("VLTargetSelectorAccessoryView");
    auto* layout = new QVBoxLayout(view);
    auto makeSwitch = [&](const char* name, const QString& title, void (TargetSelector::*action)()) {
      auto* box = new QCheckBox(title, view);
      box->setObjectName(name);
      // The member function to call is captured per switch, so the one helper serves all three.
      connect(box, &QCheckBox::toggled, this, [this, action] { (this->*action)(); });
      layout->addWidget(box);
      return box;
    };
    allowPackagesSwitch_ = makeSwitch("allowPackagesSwitch", "Treat packages as folders", &TargetSelector::doAllowPackagesChange);
    showInvisiblesSwitch_ = makeSwitch("showInvisiblesSwitch", "Show hidden files", &TargetSelector::doShowInvisiblesChange);
    allowDiskImagesSwitch_ = makeSwitch("allowDiskImagesSwitch", "Allow disk images", &TargetSelector::doAllowDiskImagesChange);
    browseAccessoryView_ = view;
    topLevelObjects_.push_back(view);
  }
  if (!volumeBrowserPanel_) {
    auto* panel = new QDialog;
    panel->setObjectName("VLTargetSelectorVolumes");
    panel->setWindowTitle("Choose a Volume");
    panel->resize(420, 300);
    auto* layout = new QVBoxLayout(panel);
    auto* table = new QTableView(panel);
    table->setObjectName("volumesTable");
    layout->addWidget(table);
    auto* buttons = new QDialogButtonBox(panel);
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    auto* select = buttons->addButton("Select", QDialogButtonBox::AcceptRole);
    cancel->setObjectName("volumesCancelButton");
    select->setObjectName("volumesSelectButton");
    select->setDefault(true);
    layout->addWidget(buttons);
    connect(select, &QPushButton::clicked, this, [this] { doVolumeSelect(); });
    connect(cancel, &QPushButton::clicked, this, [this] { doVolumeCancel(); });
    // This catches every way of closing: both buttons through done(), and also Escape or the
    // window's close button.
    connect(panel, &QDialog::finished, this, [this](int code) { browseVolumePanelDidEnd(code); });
    // A sheet goes with its window: the table and its model go too, and so does the check.
    connect(panel, &QObject::destroyed, this, [this] {
      volumeRefreshTimer_.stop();
      volumesModel_ = nullptr;
      // Makes the next browse build a model for the new table.
      volumeBrowserPanelInited_ = false;
      browsingForVolume_ = false;
    });
    volumeBrowserPanel_ = panel;
    volumesTable_ = table;
    volumesSelectButton_ = select;
    volumesCancelButton_ = cancel;
    volumeBrowserPanelInited_ = false;
    // Listed so that unload deletes it. If its window has already taken it along, the entry is
    // null and unload skips it.
    topLevelObjects_.push_back(panel);
  }
}

QFileDialog* TargetSelector::browsePanel() const { return browsePanel_; }

QWidget* TargetSelector::accessoryView() {
  loadInterface();
  return browseAccessoryView_;
}

QDialog* TargetSelector::volumePanel() {
  loadInterface();
  return volumeBrowserPanel_;
}

void TargetSelector::unload() {
  for (auto& o : topLevelObjects_)
    if (o) delete o.data();
  topLevelObjects_.clear();
  // The model is a child of the table and has gone with the volume panel, so only the pointer is
  // cleared.
  volumesModel_ = nullptr;
  volumeBrowserPanelInited_ = false;
}

// ---- Folder browse ----

void TargetSelector::browseForPath(const std::optional<std::string>& startFolder,
                                   const std::optional<std::string>& prompt, QWidget* window,
                                   TargetSelectionDelegate delegate) {
  // Passing the selector's own view makes the longer overload load the stored switches; another
  // widget would just be shown.
  browseForPath(startFolder, prompt, window, accessoryView(), std::move(delegate));
}

void TargetSelector::browseForPath(const std::optional<std::string>& startFolder,
                                   const std::optional<std::string>& prompt, QWidget* window, QWidget* accessory,
                                   TargetSelectionDelegate delegate) {
  // A panel still open from an earlier browse is dropped without a report, since it is
  // disconnected before it is deleted.
  releaseBrowsePanel();
  auto* panel = new BrowsePanel(window);
  browsePanel_ = panel;
  delegate_ = std::move(delegate);
  // In this mode single image files are chosen, packages stay closed and hidden files are shown.
  // The accessory view is not added and the stored switches are not read.
  if (onlyAllowDiskImageSelection_) {
    allowDiskImageSelection_ = true;
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilters({QStringLiteral("Disk images (%1)").arg(diskImageNameFilters().join(' '))});
    panel->setPackagesAsFolders(false);
    panel->setFilter(panel->filter() | QDir::Hidden);
  } else {
    panel->setFileMode(QFileDialog::Directory);
    if (accessory && accessory == browseAccessoryView_) {
      QSettings defaults;
      // Without the blockers each setChecked could fire toggled and apply a half-loaded set of
      // switches to the panel. Instead the panel is updated once, after all three are set.
      QSignalBlocker a(allowPackagesSwitch_), b(showInvisiblesSwitch_), c(allowDiskImagesSwitch_);
      allowPackagesSwitch_->setChecked(defaults.value(kAllowPackagesKey, false).toBool());
      showInvisiblesSwitch_->setChecked(defaults.value(kShowInvisiblesKey, false).toBool());
      // Three things must hold: the selector allows images, there is a file manager, and it can
      // mount them. Otherwise the switch is greyed out and unchecked, whatever was stored.
      const bool images = allowDiskImageSelection_ && fileManager_ && fileManager_->supportsDiskImageMounting();
      allowDiskImagesSwitch_->setEnabled(images);
      allowDiskImagesSwitch_->setChecked(images && defaults.value(kAllowDiskImagesKey, false).toBool());
      applySwitchesToPanel();
    }
    if (accessory) {
      if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        // The view takes a new last row across all columns: with 4 rows, numbered 0 to 3, it goes
        // into row 4. Adding it also makes it a child of the panel, which releaseBrowsePanel has
        // to undo.
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
        accessory->show();
      }
    }
  }
  if (prompt) panel->setLabelText(QFileDialog::Accept, qs(*prompt));
  if (startFolder) panel->setDirectory(qs(*startFolder));

  // Either way the dialog is left to Qt's loop and the choice is reported when it ends; a
  // sheet keeps its switches for the next browse, a dialog of its own does not.
  storeSwitchesOnEnd_ = window != nullptr;
  connect(panel, &QDialog::finished, this, [this](int code) { browsePanelDidEnd(code); });
  if (window) {
    panel->open();  // window-modal
  } else {
    panel->setWindowModality(Qt::ApplicationModal);
    panel->show();
  }
}

void TargetSelector::browsePanelDidEnd(int returnCode) {
  QFileDialog* panel = browsePanel_;
  // The pointer is empty once the panel has been released, and then there is nothing left to
  // report.
  if (!panel) return;
  if (storeSwitchesOnEnd_) storeSwitches();
  if (returnCode == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
    selectedPath_ = panel->selectedFiles().first().toStdString();
    reportChoice(selectedPath_);
  } else {
    selectedPath_.reset();
    // A cancel is reported too, as no path with kTargetNothing, so the delegate hears of both
    // outcomes.
    report(std::nullopt, kTargetNothing);
  }
  releaseBrowsePanel();
}

void TargetSelector::storeSwitches() {
  QSettings defaults;
  if (allowPackagesSwitch_) defaults.setValue(kAllowPackagesKey, allowPackagesSwitch_->isChecked());
  if (showInvisiblesSwitch_) defaults.setValue(kShowInvisiblesKey, showInvisiblesSwitch_->isChecked());
  // Without mounting support browseForPath has forced this switch off, and storing it would
  // replace the user's saved choice with false.
  if (allowDiskImagesSwitch_ && fileManager_ && fileManager_->supportsDiskImageMounting())
    defaults.setValue(kAllowDiskImagesKey, allowDiskImagesSwitch_->isChecked());
  defaults.sync();
}

void TargetSelector::releaseBrowsePanel() {
  QFileDialog* panel = browsePanel_;
  // Cleared before anything else, so that a second call finds no panel and does nothing.
  browsePanel_.clear();
  if (!panel) return;
  // The accessory view stays the selector's.
  if (browseAccessoryView_ && browseAccessoryView_->parent()) {
    // A widget deletes its children, so the view must leave the panel before the panel goes. An
    // accessory supplied by the caller is not taken out and is deleted with the panel.
    browseAccessoryView_->hide();
    browseAccessoryView_->setParent(nullptr);
  }
  panel->disconnect(this);
  // Deletion is deferred because this also runs from the panel's own finished signal, where
  // deleting it at once would pull the object from under its caller.
  panel->deleteLater();
}

void TargetSelector::reportChoice(const std::optional<std::string>& path) {
  // A delegate without the kind callback never sees the kind, so the file manager need not be
  // asked.
  if (!delegate_.didChoosePathOfKind) {
    report(path, kTargetFolder);
    return;
  }
  uint16_t kind = kTargetFolder;
  const bool images = allowDiskImagesSwitch_ && allowDiskImagesSwitch_->isChecked();
  const bool packages = allowPackagesSwitch_ && allowPackagesSwitch_->isChecked();
  // The item is looked up only if a switch is on; with both off, the choice is reported as a
  // folder.
  if (path && fileManager_ && (images || packages)) {
    const ItemExistenceAnswer item = fileManager_->fileExistsAtPath(*path);
    // With images on, a package ending in "sparsebundle" is a disk image, any other package is a
    // package, a plain file such as "a.iso" is a disk image, and a plain folder stays a folder.
    // With only packages on, just the package test applies.
    if (images) {
      if (item.isPackage)
        kind = hasExtension(*path, "sparsebundle") ? kTargetDiskImage : kTargetPackage;
      else if (!item.isDirectory)
        kind = kTargetDiskImage;
    } else if (item.isPackage) {
      kind = kTargetPackage;
    }
  }
  report(path, kind);
}

void TargetSelector::report(const std::optional<std::string>& path, uint16_t kind) {
  // The callback with the kind wins if both are set, so a delegate gets one call per choice. With
  // neither set, the choice is only kept in selectedPath_.
  if (delegate_.didChoosePathOfKind)
    delegate_.didChoosePathOfKind(*this, path, kind);
  else if (delegate_.didChoosePath)
    delegate_.didChoosePath(*this, path);
}

void TargetSelector::applySwitchesToPanel() {
  // The cast relies on browseForPath putting nothing but a BrowsePanel into this pointer.
  auto* panel = static_cast<BrowsePanel*>(browsePanel_.data());
  // The switches outlive the panel and can be toggled while none is open.
  if (!panel) return;
  panel->setPackagesAsFolders(allowPackagesSwitch_ && allowPackagesSwitch_->isChecked());
  const bool hidden = showInvisiblesSwitch_ && showInvisiblesSwitch_->isChecked();
  // Only the Hidden bit is added or removed; the other filter bits stay as they are.
  panel->setFilter(hidden ? panel->filter() | QDir::Hidden : panel->filter() & ~QDir::Hidden);
  panel->setAllowImageFiles(allowDiskImagesSwitch_ && allowDiskImagesSwitch_->isChecked());
}

// Each switch applies all three settings again, so the panel always matches the whole set.
void TargetSelector::doAllowDiskImagesChange() { applySwitchesToPanel(); }
void TargetSelector::doAllowPackagesChange() { applySwitchesToPanel(); }
void TargetSelector::doShowInvisiblesChange() { applySwitchesToPanel(); }

// ---- Volume browse ----

const std::vector<VolumeSpecifierPtr>& TargetSelector::mountedVolumes() {
  // Building the list ends by filling the optional, so it can be read below. The reference
  // returned points into the cache and must not be kept across a refresh, which replaces the list.
  if (!mountedVolumes_) constructMountedVolumeArray();
  return *mountedVolumes_;
}

std::optional<Bytes> TargetSelector::mountedVolumesDigest(const std::vector<std::string>& paths) const {
  Value::Array list;
  // The order counts: the same paths in another order give another digest, and the list is then
  // rebuilt.
  for (const auto& p : paths) list.push_back(Value::string(p));
  auto serialized = fileManager_ ? fileManager_->serializedObject(Value::array(std::move(list))) : std::nullopt;
  // No digest is made without a file manager or when serializing fails; volumeRefreshCheck has to
  // cope with both.
  if (!serialized) return std::nullopt;
  return VLBGeneralCipher::hashData(*serialized, VLBGeneralCipher::kSchemeSHA1);
}

void TargetSelector::constructMountedVolumeArray() {
  std::vector<VolumeSpecifierPtr> volumes;
  if (fileManager_) {
    // The audit setting is remembered here and put back after the loop.
    const bool audit = fileManager_->auditEnabled();
    const std::vector<std::string> paths = fileManager_->mountedLocalVolumePaths();
    if (!paths.empty()) {
      // Taken from the full list of paths, before server volumes are left out, because
      // volumeRefreshCheck also digests the full list. A digest of the shown volumes alone would
      // differ at each tick wherever one is hidden.
      mountedVolumesDigestValue_ = mountedVolumesDigest(paths);
      // Server volumes of another machine are offered only when asked for.
      const bool skipServers = !allowAgentServers_ && !fileManager_->isLocalFileSystem();
      for (const auto& path : paths) {
        // The try sits inside the loop, so a volume that throws is logged and left out while the
        // others are still listed.
        try {
          auto v = VolumeSpecifier::withPath(path, fileManager_);
          if (v && !(skipServers && v->fields().fsOnServer)) volumes.push_back(std::move(v));
        } catch (const std::exception& e) {
          logError("Exception: %s", e.what());
          logError("Raised when constructing volume specifier for: %s", path.c_str());
        }
      }
    }
    fileManager_->setAuditEnabled(audit);
  }
  // Names are compared byte by byte, so "Zip" comes before "apple", and volumes without a name
  // come first. Equal names keep the order in which the file manager listed them.
  std::stable_sort(volumes.begin(), volumes.end(), [](const VolumeSpecifierPtr& a, const VolumeSpecifierPtr& b) {
    return a->volumeName().value_or("") < b->volumeName().value_or("");
  });
  mountedVolumes_ = std::move(volumes);
}

void TargetSelector::reloadVolumeTable() {
  if (volumesModel_) volumesModel_->reset();
  // A model reset clears the selection without sending selectionChanged, so the Select button has
  // to be updated by hand.
  doVolumeChanged();
}

bool TargetSelector::browseForVolumePath(const std::optional<std::string>& volumePath,
                                         const std::optional<std::string>& selectTitle, QWidget* window,
                                         TargetSelectionDelegate delegate) {
  delegate_ = std::move(delegate);
  loadInterface();
  // Done once for each panel built; the flag is cleared when the panel is destroyed.
  if (!volumeBrowserPanelInited_) {
    volumesModel_ = new VolumeTableModel(*this);
    // The table owns the model, so both go together when the panel is deleted.
    volumesModel_->setParent(volumesTable_);
    volumesTable_->setModel(volumesModel_);
    volumesTable_->setIconSize(QSize(32, 32));
    volumesTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    volumesTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    volumesTable_->setShowGrid(false);
    volumesTable_->horizontalHeader()->hide();
    volumesTable_->verticalHeader()->hide();
    volumesTable_->horizontalHeader()->setSectionResizeMode(kIconColumn, QHeaderView::Fixed);
    volumesTable_->horizontalHeader()->resizeSection(kIconColumn, 44);
    volumesTable_->horizontalHeader()->setStretchLastSection(true);
    volumesTable_->verticalHeader()->setDefaultSectionSize(40);
    // This must follow setModel, which gives the table a new selection model; a connection made
    // earlier would listen to the old one.
    connect(volumesTable_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { doVolumeChanged(); });
    volumeBrowserPanelInited_ = true;
  }
  try {
    // A new browse starts from a fresh list, not from the one cached by an earlier browse.
    mountedVolumes_.reset();
    constructMountedVolumeArray();
    reloadVolumeTable();
    volumesTable_->scrollToTop();
    // With nothing to choose from, the panel is not opened and the timer not started; the user
    // hears a beep and the delegate is not called.
    if (mountedVolumes_->empty()) {
      beep();
      return false;
    }
    if (volumePath) {
      auto wanted = VolumeSpecifier::withPath(*volumePath, fileManager_);
      // A path that gives no volume is an error only when the file manager is missing or not
      // connected. With a live connection the panel opens without a row selected in advance.
      if (!wanted && (!fileManager_ || !fileManager_->isConnected())) {
        beep();
        return false;
      }
      if (wanted) {
        const auto& volumes = *mountedVolumes_;
        for (size_t row = 0; row < volumes.size(); ++row) {
          // Equality means the same path and the same name, so a volume renamed since is not
          // selected.
          if (volumes[row]->isEqual(wanted)) {
            volumesTable_->selectRow(int(row));
            break;
          }
        }
      }
    }
  } catch (const std::exception&) {
    beep();
    return false;
  }
  if (selectTitle) volumesSelectButton_->setText(qs(*selectTitle));
  // Started only after every early return above, so the check does not run without a panel.
  volumeRefreshTimer_.start();
  browsingForVolume_ = true;
  // The window flags are passed along because setParent without them would turn the dialog into a
  // plain child widget. With a window given, the panel now belongs to it and is destroyed with it,
  // which the destroyed handler in loadInterface is there for.
  volumeBrowserPanel_->setParent(window, volumeBrowserPanel_->windowFlags() | Qt::Sheet | Qt::Dialog);
  volumeBrowserPanel_->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  volumeBrowserPanel_->open();
  // The result is false on every path, also when the panel has opened; a choice comes through the
  // delegate.
  return false;
}

void TargetSelector::volumeRefreshCheck() {
  if (!fileManager_) return;
  // Comparing digests avoids building a specifier for each volume at every tick. Two missing
  // digests also compare equal, and the list is then left alone.
  if (mountedVolumesDigest(fileManager_->mountedLocalVolumePaths()) == mountedVolumesDigestValue_) return;
  // The selected volume stays selected where it moves in the new list.
  std::optional<std::string> selected;
  // The path is read before the list is rebuilt, since afterwards the row number may stand for
  // another volume.
  const auto rows = volumesTable_ ? volumesTable_->selectionModel()->selectedRows() : QModelIndexList{};
  if (!rows.isEmpty() && mountedVolumes_ && rows.first().row() < int(mountedVolumes_->size()))
    selected = (*mountedVolumes_)[size_t(rows.first().row())]->volumePath();
  constructMountedVolumeArray();
  reloadVolumeTable();
  for (size_t row = 0; selected && row < mountedVolumes_->size(); ++row) {
    // Compared by path alone, so a renamed volume keeps its selection. If the volume is gone, no
    // row is selected and Select stays disabled, as reloadVolumeTable left it.
    if ((*mountedVolumes_)[row]->volumePath() == selected) {
      volumesTable_->selectRow(int(row));
      break;
    }
  }
}

void TargetSelector::doVolumeChanged() {
  if (volumesSelectButton_ && volumesTable_ && volumesTable_->selectionModel())
    volumesSelectButton_->setEnabled(volumesTable_->selectionModel()->hasSelection());
}

void TargetSelector::doVolumeSelect() {
  // Closing with done() sends finished, and browseVolumePanelDidEnd then reads the selected row;
  // nothing is reported here.
  if (volumeBrowserPanel_) volumeBrowserPanel_->done(QDialog::Accepted);
}

void TargetSelector::doVolumeCancel() {
  if (volumeBrowserPanel_) volumeBrowserPanel_->done(QDialog::Rejected);
}

void TargetSelector::browseVolumePanelDidEnd(int returnCode) {
  volumeRefreshTimer_.stop();
  if (returnCode == QDialog::Accepted) {
    const auto rows = volumesTable_ ? volumesTable_->selectionModel()->selectedRows() : QModelIndexList{};
    const auto& volumes = mountedVolumes();
    // Accepting without a valid row reports nothing and leaves selectedPath_ alone. The same goes
    // for a volume without a path.
    if (!rows.isEmpty() && rows.first().row() < int(volumes.size())) {
      if (auto path = volumes[size_t(rows.first().row())]->volumePath()) {
        selectedPath_ = path;
        report(path, kTargetVolume);
      }
    }
  } else {
    // A cancel forgets the earlier choice and tells the delegate so, as in the folder browse.
    selectedPath_.reset();
    report(std::nullopt, kTargetNothing);
  }
  browsingForVolume_ = false;
}

}  // namespace ha::pane
