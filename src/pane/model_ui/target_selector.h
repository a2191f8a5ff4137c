#pragma once
// TargetSelector: lets the user choose a target for a file manager, a folder (or package,
// or disk image file) in a folder dialog, or a mounted volume from a list in a sheet, and
// tells the choice to a delegate. Made by newTargetSelector(fileManager); nothing in this
// system asks for one: it serves a host application that embeds the volume model.
//
// The folder dialog is Qt's own (not the desktop's), with three switches below it: treat
// packages as folders, show hidden files, allow disk images (image files the image tool
// attaches, and sparse bundles). Their states are kept in the host application's settings
// (QSettings) under "VLTargetSelector.allowPkgsSelection", "VLTargetSelector.showInvisibles"
// and "VLTargetSelector.allowDiskImages" when a dialog run as a sheet on a window ends.
// Neither dialog runs a loop of its own: both are opened, and report when Qt's loop ends them.
// The volume sheet is a window-modal dialog listing the mounted volumes by name; while it
// is up the list is rebuilt whenever the set of mounted volumes changed (checked every 5 s).
//
// Main thread only. Failures are told by a beep and by reporting nothing (kind 0xFFFF).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Before Qt, whose "slots" macro would rewrite the file manager's record blocks.
#include "base/value.h"
#include "pane/model/volume_file_manager.h"
#include "pane/model/volume_specifier.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

class QAbstractButton;
class QCheckBox;
class QDialog;
class QFileDialog;
class QPushButton;
class QTableView;
class QWidget;

namespace ha::pane {

class TargetSelector;
class VolumeTableModel;

// What was chosen.
enum TargetKind : uint16_t {
  kTargetFolder = 0,
  kTargetPackage = 1,
  kTargetVolume = 16,
  kTargetDiskImage = 17,  // an image file, or a package with the extension "sparsebundle"
  kTargetNothing = 0xFFFF,
};

// The receiver of a choice; both optional, the kind form preferred when set.
struct TargetSelectionDelegate {
  std::function<void(TargetSelector&, const std::optional<std::string>& path, uint16_t kind)> didChoosePathOfKind;
  std::function<void(TargetSelector&, const std::optional<std::string>& path)> didChoosePath;
};

class TargetSelector : public QObject {
 public:
  explicit TargetSelector(std::shared_ptr<VolumeFileManager> fileManager);
  ~TargetSelector() override;

  std::shared_ptr<VolumeFileManager> fileManager() const { return fileManager_; }
  const std::optional<std::string>& selectedPath() const { return selectedPath_; }
  void setAllowAgentServers(bool on) { allowAgentServers_ = on; }
  bool allowDiskImageSelection() const { return allowDiskImageSelection_; }
  void setAllowDiskImageSelection(bool on) { allowDiskImageSelection_ = on; }
  void setOnlyAllowDiskImageSelection(bool on) { onlyAllowDiskImageSelection_ = on; }
  // How a failure is told; QApplication::beep unless set.
  void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }

  // The folder dialog with the selector's own switches, opened and left to Qt's loop: the
  // choice reaches the delegate when it ends (nothing here waits for it). On `window` it is a
  // sheet, whose switches are stored when it ends; without, an application-modal dialog
  // that stores none.
  void browseForPath(const std::optional<std::string>& startFolder, const std::optional<std::string>& prompt,
                     QWidget* window, TargetSelectionDelegate delegate);
  // The same with another accessory view below the dialog, or none.
  void browseForPath(const std::optional<std::string>& startFolder, const std::optional<std::string>& prompt,
                     QWidget* window, QWidget* accessoryView, TargetSelectionDelegate delegate);
  // The volume sheet on `window`, the volume at `volumePath` selected when listed; the
  // select button titled `selectTitle` when given. Always false: the choice arrives through
  // the delegate. An empty list, or a path without a specifier while the manager is not
  // connected, beeps and shows nothing.
  bool browseForVolumePath(const std::optional<std::string>& volumePath, const std::optional<std::string>& selectTitle,
                           QWidget* window, TargetSelectionDelegate delegate);

  // The interface objects: the switches below the folder dialog, and the volume sheet.
  QWidget* accessoryView();
  QDialog* volumePanel();
  // The running folder dialog; none outside a browse.
  QFileDialog* browsePanel() const;
  // The listed volumes, sorted by name (built when missing).
  const std::vector<VolumeSpecifierPtr>& mountedVolumes();
  // Rebuilds the volume list from the manager's mounted volumes.
  void constructMountedVolumeArray();
  // Lets go of the interface objects.
  void unload();

  // The actions of the switches and the sheet's buttons, and the sheet's refresh check.
  void doAllowDiskImagesChange();
  void doAllowPackagesChange();
  void doShowInvisiblesChange();
  void doVolumeCancel();
  void doVolumeSelect();
  void doVolumeChanged();
  void volumeRefreshCheck();

 private:
  void loadInterface();
  void browsePanelDidEnd(int returnCode);
  void browseVolumePanelDidEnd(int returnCode);
  void reportChoice(const std::optional<std::string>& path);
  void report(const std::optional<std::string>& path, uint16_t kind);
  void releaseBrowsePanel();
  void storeSwitches();
  void applySwitchesToPanel();
  std::optional<Bytes> mountedVolumesDigest(const std::vector<std::string>& paths) const;
  void reloadVolumeTable();
  void beep();

  QPointer<QFileDialog> browsePanel_;
  QPointer<QWidget> browseAccessoryView_;
  TargetSelectionDelegate delegate_;
  bool storeSwitchesOnEnd_ = false;  // the running folder dialog is a sheet
  QPointer<QCheckBox> allowPackagesSwitch_, showInvisiblesSwitch_, allowDiskImagesSwitch_;
  bool volumeBrowserPanelInited_ = false;
  QPointer<QDialog> volumeBrowserPanel_;
  QPointer<QTableView> volumesTable_;
  VolumeTableModel* volumesModel_ = nullptr;
  QPointer<QPushButton> volumesSelectButton_, volumesCancelButton_;
  bool browsingForVolume_ = false;
  std::optional<std::vector<VolumeSpecifierPtr>> mountedVolumes_;
  std::optional<Bytes> mountedVolumesDigestValue_;
  QTimer volumeRefreshTimer_;
  bool allowAgentServers_ = false, allowDiskImageSelection_ = false, onlyAllowDiskImageSelection_ = false;
  std::shared_ptr<VolumeFileManager> fileManager_;
  std::optional<std::string> selectedPath_;
  std::vector<QPointer<QObject>> topLevelObjects_;
  std::function<void()> beep_;
};

// A new selector for `fileManager`, owned by the caller.
std::unique_ptr<TargetSelector> newTargetSelector(std::shared_ptr<VolumeFileManager> fileManager);

// The name patterns of the image files the image tool attaches ("*.img", ...).
QStringList diskImageNameFilters();

}  // namespace ha::pane
