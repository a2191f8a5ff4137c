#pragma once
// The settings window's two list editors: the volume whitelist (its switch, table, volume
// picker, drops of files) and the directory-service domains (two switches, table, domain
// picker), with the one confirmation before either removes an item. Every change stores
// the whole list at once, through the window's SettingsIO (off Qt's thread); a failed write leaves the table showing the edited list (the
// store reports the failure). Each table's rows come from one data source (rows and a
// cell's value by column identifier: "volIcon", "volName", or another).
//
// Qt's thread only.
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "pane/ui/volumes_table_view.h"

class QDialog;
class QMessageBox;
class QMimeData;
class QPushButton;
class QTableWidget;
class QWidget;

namespace ha {

class Bundle;
class SettingsIO;
struct SettingsWidgets;

struct ListEditorHooks {
  SettingsIO* io = nullptr;
  Bundle* bundle = nullptr;
  QWidget* window = nullptr;  // parent of the pickers and the confirmation
  std::function<void()> refreshControlStates;
  // The window's one sheet at a time: whether one is open, one opening, one ended.
  std::function<bool()> sheetOpen;
  std::function<void(QMessageBox* sheet)> sheetOpened;
  std::function<void()> sheetEnded;
};

class ListEditors : public QObject {
 public:
  static constexpr int kRemoveButtonCode = 1000;

  ListEditors(ListEditorHooks hooks, const SettingsWidgets& widgets);

  // The stored lists shown (a refresh of the unlocked window), as read.
  void showStored(Value::Array volumes, Value::Array domains);

  // The volume whitelist and its picker.
  void volumeWhitelistCheckboxClicked();
  void volumeWhitelistAddButtonClicked();
  void volumeWhitelistDeleteButtonClicked();
  void deleteVolumeWhitelistWarnSheetDidEnd(int returnCode);
  // The start path is not used; answers false (the picker ends later, in the end handler).
  bool browseForVolumePathFrom(const std::string& startPath, const std::string& prompt, QWidget* window);
  void browseVolumePanelDidEnd(int returnCode);
  void doVolumeSelect();
  void doVolumeCancel();
  void doVolumeChanged();
  // Builds the picker's entries when missing.
  const Value::Array& mountedVolumes();

  // The directory-service domains and their picker.
  void useDirectoryServicesCheckboxClicked();
  void directoryServicesLimitToDomainsCheckboxClicked();
  void directoryServicesDomainListAddButtonClicked();
  void directoryServicesDomainListDeleteButtonClicked();
  void deleteDomainWarnSheetDidEnd(int returnCode);
  bool browseForDomainsWithPrompt(const std::string& prompt, QWidget* window);
  void browseDomainPanelDidEnd(int returnCode);
  void doDomainSelect();
  void doDomainCancel();
  void doDomainChanged();

  // The four tables' data: rows, and a cell's value by column identifier: a QString, or a
  // QImage for icons.
  int numberOfRowsInTableView(QTableWidget* table);
  QVariant tableObjectValue(QTableWidget* table, const QString& column, int row);
  bool tableViewValidateDrop(QTableWidget* table, const QMimeData* data, int row, DropOperation operation);
  bool tableViewAcceptDrop(QTableWidget* table, const QMimeData* data, int row, DropOperation operation);

  const Value::Array& volumeWhiteList() const { return volumeWhiteList_; }
  QDialog* volumeBrowserPanel() const { return volumeBrowserPanel_; }
  QDialog* domainBrowserPanel() const { return domainBrowserPanel_; }
  QMessageBox* removeConfirmation() const { return deleteVolumeWhitelistWarningAlert_; }

 private:
  std::string text(const char* key) const;
  void reloadTable(QTableWidget* table);
  void updateUserPathsWarning();
  void updateUserMappingsWarning();
  void storeVolumeWhiteList();
  void storeDomainList();
  bool addVolumeEntry(const Value& entry);
  void openRemoveConfirmation(std::function<void(int)> didEnd);
  // The panel, and its select button in `selectButton`.
  QDialog* makeBrowserPanel(const char* name, const char* titleKey, QTableWidget* table, std::function<void()> select,
                            std::function<void()> cancel, QPushButton*& selectButton);
  static int selectedRowOf(QTableWidget* table);
  // Rebuilt rows, no selection, the select button titled by `prompt`, opened window-modal.
  void openBrowserPanel(QDialog* panel, QTableWidget* table, QPushButton* selectButton, const std::string& prompt,
                        QWidget* window);

  ListEditorHooks hooks_;
  const SettingsWidgets& w_;
  Value::Array volumeWhiteList_;
  Value::Array domainList_;
  std::optional<Value::Array> mountedVolumes_;  // the picker's, rebuilt for each opening
  std::optional<std::vector<std::string>> availableDomains_;  // fetched anew for each opening
  QDialog* volumeBrowserPanel_ = nullptr;
  VLVolumesTableView* volumeBrowserTable_ = nullptr;
  QPushButton* volumeSelectButton_ = nullptr;
  QDialog* domainBrowserPanel_ = nullptr;
  QTableWidget* domainBrowserTable_ = nullptr;
  QPushButton* domainSelectButton_ = nullptr;
  QMessageBox* deleteVolumeWhitelistWarningAlert_ = nullptr;  // for both lists, made on first use
  QPushButton* removeButton_ = nullptr;
  std::function<void(int)> removeDidEnd_;
};

}  // namespace ha
