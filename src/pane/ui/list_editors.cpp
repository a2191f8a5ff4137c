/*
 * Keeps two lists in memory, volumes and domains, and shows each in a table rebuilt from its list
 * after an edit. An add button opens a picker, and the handler of its finished signal appends the
 * chosen row; a delete button opens one shared confirmation, whose handler erases the selected
 * row. An edit hands a copy of the whole list to the settings writer, then reloads the table and
 * updates the warning beside it. Loading the stored lists takes the same display path but writes
 * nothing. What the pickers offer is cached, and the cache is dropped before each opening so that
 * it is built again.
 */
#include "pane/ui/list_editors.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "net/directory_services.h"
#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_io.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/table_columns.h"
#include "pane/ui/volume_entries.h"
#include "platform/bundle.h"

namespace ha {

namespace {

// Leaves four pixels beyond the icon's height; the picker's icon column adds four more for its
// width.
constexpr int kIconRowHeight = kVolumeIconSize + 4;

// Null stands both for an entry that is no dictionary and for a missing key, so callers need one
// check.
const Value* entryValue(const Value& entry, const char* key) {
  return entry.isDictionary() ? entry.find(key) : nullptr;
}

// A missing key and a value of another type both read as the empty string.
QString entryText(const Value& entry, const char* key) {
  const Value* v = entryValue(entry, key);
  return v && v->isString() ? QString::fromStdString(v->stringValue()) : QString();
}

// The entry carries the icon as an encoded image file, whose format Qt detects from the bytes.
// Missing or unreadable data gives a null image, which reloadTable shows as an empty cell.
QImage entryIcon(const Value& entry) {
  const Value* v = entryValue(entry, kVolumeIconKey);
  if (!v || !v->isData()) return {};
  const Bytes& bytes = v->dataValue();
  return QImage::fromData(bytes.data(), int(bytes.size()));
}

// The first local file of a drop, none when the drop carries no file names.
std::optional<std::string> firstFileName(const QMimeData* data) {
  if (!data || !data->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  // Only the first URL counts: a drop that starts with a remote URL gives none, even if local
  // files follow.
  if (urls.isEmpty() || !urls.front().isLocalFile() || urls.front().toLocalFile().isEmpty()) return std::nullopt;
  return urls.front().toLocalFile().toStdString();
}

}  // namespace

// The widgets are held by reference, so the struct must outlive this object.
ListEditors::ListEditors(ListEditorHooks hooks, const SettingsWidgets& widgets) : hooks_(std::move(hooks)), w_(widgets) {}

std::string ListEditors::text(const char* key) const { return hooks_.bundle->localizedString(key); }

// Each list is replaced before its table is reloaded, because the reload reads the member. The
// warnings also read the check boxes, so these must show their stored state before this call.
void ListEditors::showStored(Value::Array volumes, Value::Array domains) {
  volumeWhiteList_ = std::move(volumes);
  reloadTable(w_.volumeWhitelistTable);
  updateUserPathsWarning();
  domainList_ = std::move(domains);
  reloadTable(w_.directoryServicesDomainTable);
  updateUserMappingsWarning();
}

// The lowest selected row, or -1 without a selection. The selection model promises no order, hence
// the search for the minimum.
int ListEditors::selectedRowOf(QTableWidget* table) {
  const QModelIndexList rows = table->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  int first = rows.front().row();
  for (const QModelIndex& index : rows) first = std::min(first, index.row());
  return first;
}

// ---------------------------------------------------------------------------------------
// Table data

int ListEditors::numberOfRowsInTableView(QTableWidget* table) {
  if (table == volumeBrowserTable_) return int(mountedVolumes().size());
  if (table == w_.volumeWhitelistTable) return int(volumeWhiteList_.size());
  if (table == w_.directoryServicesDomainTable) return int(domainList_.size());
  if (table && table == domainBrowserTable_) {
    // Fetched on first need and then kept, so filling the table cell by cell asks the directory
    // only once per opening.
    if (!availableDomains_) {
      VLNDirectoryServices directory;
      availableDomains_ = directory.getNodes();
    }
    return int(availableDomains_->size());
  }
  return 0;
}

// The single source for cell contents. A row out of range, a column the table does not have or an
// unknown table gives an empty string, so callers need no checks of their own.
QVariant ListEditors::tableObjectValue(QTableWidget* table, const QString& column, int row) {
  auto volumeCell = [&](const Value::Array& list, bool nameAnew) -> QVariant {
    if (row < 0 || size_t(row) >= list.size()) return QString();
    const Value& entry = list[size_t(row)];
    if (column == "volIcon") return entryIcon(entry);
    if (column != "volName") return QString();
    // The picker shows the volume's name as it is now; the whitelist the name it was added with.
    if (nameAnew) return QString::fromStdString(volumeDisplayName(entryText(entry, kVolumePathKey).toStdString()));
    return entryText(entry, kVolumeDisplayNameKey);
  };
  auto textCell = [&](const auto& list) -> QVariant {
    if (column == "volIcon" || column == "volName" || row < 0 || size_t(row) >= list.size()) return QString();
    const auto& item = list[size_t(row)];
    // One lambda serves both domain lists: the stored one holds Values, of which only strings have
    // text, and the fetched one holds plain strings.
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Value>)
      return item.isString() ? QString::fromStdString(item.stringValue()) : QString();
    else
      return QString::fromStdString(item);
  };
  if (table == volumeBrowserTable_) return volumeCell(mountedVolumes(), true);
  if (table == w_.volumeWhitelistTable) return volumeCell(volumeWhiteList_, false);
  if (table == w_.directoryServicesDomainTable) return textCell(domainList_);
  if (table && table == domainBrowserTable_) {
    numberOfRowsInTableView(table);  // fetches the nodes when missing
    return textCell(*availableDomains_);
  }
  return QString();
}

// Rebuilds the rows from the data source. Clearing the contents also drops the selection, and the
// table's own signals are blocked meanwhile, so a caller that depends on the selection must read
// it before or run the selection handler afterwards.
void ListEditors::reloadTable(QTableWidget* table) {
  QSignalBlocker quiet(table);
  const int rows = numberOfRowsInTableView(table);
  table->clearContents();
  table->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < table->columnCount(); ++column) {
      const QVariant value = tableObjectValue(table, columnIdentifier(table, column), row);
      auto* item = new QTableWidgetItem;
      // Without the editable flag, which items have by default, a double click cannot change a
      // cell's text behind the list's back.
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      // The value's type, not the column, decides how a cell is drawn.
      if (value.typeId() == QMetaType::QImage) {
        const QImage image = value.value<QImage>();
        // Scaled proportionally, up or down, to the cell.
        if (!image.isNull())
          item->setData(Qt::DecorationRole, QPixmap::fromImage(image.scaled(kVolumeIconSize, kVolumeIconSize,
                                                                            Qt::KeepAspectRatio,
                                                                            Qt::SmoothTransformation)));
      } else {
        item->setText(value.toString());
      }
      // The table takes ownership of the item.
      table->setItem(row, column, item);
    }
    // Tables whose first column is not the icon keep their default row height.
    if (columnIdentifier(table, 0) == "volIcon") table->setRowHeight(row, kIconRowHeight);
  }
}

// ---------------------------------------------------------------------------------------
// Warnings

void ListEditors::updateUserPathsWarning() {
  // An empty list is worth a warning only while its check box is on.
  const bool warn = w_.volumeWhitelistCheckbox->isChecked() && volumeWhiteList_.empty();
  w_.userPathsAlertIcon->setVisible(warn);
  w_.userPathsAlertField->setVisible(warn);
}

void ListEditors::updateUserMappingsWarning() {
  // Both check boxes must be on: with the limit set but directory services off, an empty domain
  // list gives no warning.
  const bool warn = w_.useDirectoryServicesCheckbox->isChecked() &&
                    w_.directoryServicesLimitToDomainsCheckbox->isChecked() && domainList_.empty();
  w_.userMappingsAlertIcon->setVisible(warn);
  w_.userMappingsAlertField->setVisible(warn);
}

// ---------------------------------------------------------------------------------------
// The volume whitelist

void ListEditors::volumeWhitelistCheckboxClicked() {
  // The box is read here because the write runs on another thread; only the bool is handed over,
  // never the widget.
  const bool on = w_.volumeWhitelistCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceUseVolumeWhitelist(on); });
  hooks_.refreshControlStates();
  updateUserPathsWarning();
}

// The write gets its own copy of the list, so later edits here cannot change it while it waits.
// The table and warning are updated without waiting for the outcome.
void ListEditors::storeVolumeWhiteList() {
  hooks_.io->write([list = volumeWhiteList_](PaneSettingsStore& store) { store.setPreferenceVolumeWhitelist(list); });
  reloadTable(w_.volumeWhitelistTable);
  updateUserPathsWarning();
}

// False means an equal entry was listed already; then nothing is written or reloaded.
bool ListEditors::addVolumeEntry(const Value& entry) {
  for (const Value& listed : volumeWhiteList_)
    if (sameVolumeEntry(listed, entry)) return false;
  volumeWhiteList_.push_back(entry);
  storeVolumeWhiteList();
  return true;
}

void ListEditors::volumeWhitelistAddButtonClicked() {
  browseForVolumePathFrom("", "SELECT", w_.volumeWhitelistAddButton->window());
}

// Builds the frame both pickers share around a table the caller has made. The panel becomes the
// parent of the table and buttons and so destroys them with itself. The two callbacks are expected
// to close the panel; the buttons do not do so themselves.
QDialog* ListEditors::makeBrowserPanel(const char* name, const char* titleKey, QTableWidget* table,
                                       std::function<void()> select, std::function<void()> cancel,
                                       QPushButton*& selectButtonOut) {
  auto* panel = new QDialog(hooks_.window);
  panel->setObjectName(name);
  panel->setWindowTitle(QString::fromStdString(text(titleKey)));
  panel->setWindowModality(Qt::WindowModal);
  panel->resize(420, 300);
  auto* layout = new QVBoxLayout(panel);
  table->setParent(panel);
  table->horizontalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setIconSize(QSize(kVolumeIconSize, kVolumeIconSize));
  layout->addWidget(table);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancelButton = new QPushButton(QString::fromStdString(text("CANCEL")));
  cancelButton->setObjectName(QString::fromLatin1(name) + "CancelButton");
  // Buttons in a dialog are auto-default, so focus on this one would make Return cancel. Switched
  // off, Return stays with the select button.
  cancelButton->setAutoDefault(false);
  auto* selectButton = new QPushButton(QString::fromStdString(text("SELECT")));
  selectButton->setObjectName(QString::fromLatin1(name) + "SelectButton");
  selectButton->setDefault(true);
  buttons->addWidget(cancelButton);
  buttons->addWidget(selectButton);
  layout->addLayout(buttons);
  QObject::connect(cancelButton, &QPushButton::clicked, panel, [cancel] { cancel(); });
  QObject::connect(selectButton, &QPushButton::clicked, panel, [select] { select(); });
  selectButtonOut = selectButton;
  return panel;
}

void ListEditors::openBrowserPanel(QDialog* panel, QTableWidget* table, QPushButton* selectButton,
                                   const std::string& prompt, QWidget* window) {
  // The flags are passed along because the one-argument setParent resets them, which would turn
  // the dialog into a child embedded in the window.
  if (window && panel->parentWidget() != window) panel->setParent(window, panel->windowFlags());
  reloadTable(table);
  // The user starts without a choice, so a row picked at an earlier opening cannot be taken again
  // by accident.
  table->clearSelection();
  // An empty prompt keeps the title the button already has.
  if (!prompt.empty())
    selectButton->setText(QString::fromStdString(text(prompt.c_str())));
  // Returns at once; the result arrives later through the finished signal.
  panel->open();
  table->setFocus();
}

bool ListEditors::browseForVolumePathFrom(const std::string&, const std::string& prompt,
                                                                     QWidget* window) {
  // Built once and kept hidden between uses. The finished signal is connected here only, so the
  // end handler runs once per closing.
  if (!volumeBrowserPanel_) {
    volumeBrowserTable_ = new VLVolumesTableView(0, 2);
    volumeBrowserTable_->setObjectName("_volumeBrowserTable");
    setColumnIdentifiers(volumeBrowserTable_, {"volIcon", "volName"});
    volumeBrowserTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    volumeBrowserTable_->setColumnWidth(0, kIconRowHeight + 4);
    volumeBrowserTable_->doVolumeChanged = [this] { doVolumeChanged(); };
    volumeBrowserPanel_ = makeBrowserPanel("_volumeBrowserPanel", "VOLUME_BROWSER_TITLE", volumeBrowserTable_,
                                           [this] { doVolumeSelect(); }, [this] { doVolumeCancel(); },
                                           volumeSelectButton_);
    QObject::connect(volumeBrowserPanel_, &QDialog::finished, this, [this](int code) { browseVolumePanelDidEnd(code); });
  }
  // Must come before the panel is opened, since the reload in there refills the cache; volumes
  // mounted since the last opening then appear.
  mountedVolumes_.reset();
  openBrowserPanel(volumeBrowserPanel_, volumeBrowserTable_, volumeSelectButton_, prompt, window);
  // The rebuild ran with signals blocked, so the select button is disabled here explicitly until a
  // row is chosen.
  doVolumeChanged();
  return false;
}

// The reference holds only until the next opening resets the cache.
const Value::Array& ListEditors::mountedVolumes() {
  if (!mountedVolumes_) mountedVolumes_ = constructMountedVolumeArray(*hooks_.bundle);
  return *mountedVolumes_;
}

// Closing with 1 makes the finished signal carry that code to browseVolumePanelDidEnd, which adds
// the row only for it. Escape gives 0, as the cancel button does.
void ListEditors::doVolumeSelect() { volumeBrowserPanel_->done(1); }

void ListEditors::doVolumeCancel() { volumeBrowserPanel_->done(0); }

void ListEditors::doVolumeChanged() {
  volumeSelectButton_->setEnabled(volumeBrowserTable_->selectedRow() >= 0);
}

// The selected row indexes the same cached array the table was filled from, because the cache
// stays untouched between the opening and this call.
void ListEditors::browseVolumePanelDidEnd(int returnCode) {
  const int row = volumeBrowserTable_->selectedRow();
  if (returnCode != 1 || row < 0 || size_t(row) >= mountedVolumes().size()) return;
  const Value entry = mountedVolumes()[size_t(row)];
  // An entry without a path is not taken into the whitelist.
  if (!entryValue(entry, kVolumePathKey)) return;
  addVolumeEntry(entry);
}

// One message box serves both lists: it is made on first use, and only the handler stored in
// removeDidEnd_ differs from one opening to the next.
void ListEditors::openRemoveConfirmation(std::function<void(int)> didEnd) {
  if (!deleteVolumeWhitelistWarningAlert_) {
    auto* box = new QMessageBox(hooks_.window);
    box->setObjectName("_deleteVolumeWhitelistWarningAlert");
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QString::fromStdString(text("REM_ITEM_WARN_TITLE")));
    box->setText(QString::fromStdString(text("REM_ITEM_WARN_TITLE")));
    box->setInformativeText(QString::fromStdString(text("REM_WARN")));
    removeButton_ = box->addButton(QString::fromStdString(text("REMOVE")), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QString::fromStdString(text("CANCEL")), QMessageBox::RejectRole);
    // Return keeps the item: only a deliberate click removes it.
    removeButton_->setAutoDefault(false);
    removeButton_->setDefault(false);
    box->setDefaultButton(cancel);
    // Escape, or closing the box, counts as cancelling.
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, this, [this, box] {
      // With custom buttons the signal's own code says nothing dependable, so the clicked button
      // decides: 1000 for the remove button, 1001 for anything else.
      const int code = box->clickedButton() == removeButton_ ? kRemoveButtonCode : kRemoveButtonCode + 1;
      // Moved out and cleared before it runs, so a handler that opened the confirmation again
      // would not have its new handler wiped afterwards.
      std::function<void(int)> end = std::move(removeDidEnd_);
      removeDidEnd_ = nullptr;
      if (end) end(code);
      // Reported last, once the handler has finished changing the list.
      hooks_.sheetEnded();
    });
    deleteVolumeWhitelistWarningAlert_ = box;
  }
  removeDidEnd_ = std::move(didEnd);
  hooks_.sheetOpened(deleteVolumeWhitelistWarningAlert_);
  deleteVolumeWhitelistWarningAlert_->open();
}

void ListEditors::volumeWhitelistDeleteButtonClicked() {
  // The check for an open sheet also keeps a second request from replacing the handler of a
  // confirmation still waiting for its answer.
  if (selectedRowOf(w_.volumeWhitelistTable) < 0 || hooks_.sheetOpen()) return;
  openRemoveConfirmation([this](int code) { deleteVolumeWhitelistWarnSheetDidEnd(code); });
}

void ListEditors::deleteVolumeWhitelistWarnSheetDidEnd(int returnCode) {
  // The row is read again now instead of being remembered from the click. A reload while the sheet
  // was open has cleared the selection, which gives -1, and nothing is removed.
  const int row = selectedRowOf(w_.volumeWhitelistTable);
  if (returnCode != kRemoveButtonCode || row < 0 || size_t(row) >= volumeWhiteList_.size()) return;
  volumeWhiteList_.erase(volumeWhiteList_.begin() + row);
  storeVolumeWhiteList();
  // Comes after the reload, which has dropped the selection, so the controls are refreshed for the
  // state the user now sees.
  hooks_.refreshControlStates();
}

// ---------------------------------------------------------------------------------------
// Drops on the whitelist

bool ListEditors::tableViewValidateDrop(QTableWidget* table, const QMimeData* data, int row,
                                                                   DropOperation operation) {
  if (table != w_.volumeWhitelistTable) return false;
  // Only between rows (or below the last), and only with a file name.
  if (row < 0 || operation == DropOperation::On) return false;
  // While the drag hovers, a local file name is enough; whether a volume holds that file is found
  // out only when the drop is accepted.
  return firstFileName(data).has_value();
}

// The drop position is ignored, since new entries go to the end of the list.
bool ListEditors::tableViewAcceptDrop(QTableWidget* table, const QMimeData* data, int,
                                                                 DropOperation) {
  if (table != w_.volumeWhitelistTable) return false;
  const std::optional<std::string> file = firstFileName(data);
  if (!file) return false;
  // What gets listed is the volume that holds the dropped file, not the file; without such a
  // volume the drop is refused.
  const std::optional<std::string> volume = volumeMountHolding(*file);
  if (!volume) return false;
  addVolumeEntry(volumeEntryFor(*volume, *hooks_.bundle));  // an equal entry listed already: no change
  return true;
}

// ---------------------------------------------------------------------------------------
// The directory-service domains

void ListEditors::useDirectoryServicesCheckboxClicked() {
  const bool on = w_.useDirectoryServicesCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceUseDirectoryServices(on); });
  hooks_.refreshControlStates();
  updateUserMappingsWarning();
}

void ListEditors::directoryServicesLimitToDomainsCheckboxClicked() {
  // This box and the one for directory services both enter into the mappings warning, so each
  // handler updates it.
  const bool on = w_.directoryServicesLimitToDomainsCheckbox->isChecked();
  hooks_.io->write([on](PaneSettingsStore& store) { store.setPreferenceLimitToDomains(on); });
  hooks_.refreshControlStates();
  updateUserMappingsWarning();
}

void ListEditors::directoryServicesDomainListAddButtonClicked() {
  browseForDomainsWithPrompt("SELECT", w_.directoryServicesDomainListAddButton->window());
}

bool ListEditors::browseForDomainsWithPrompt(const std::string& prompt, QWidget* window) {
  if (!domainBrowserPanel_) {
    domainBrowserTable_ = new QTableWidget(0, 1);
    domainBrowserTable_->setObjectName("_domainBrowserTable");
    // Any identifier other than the two volume columns makes tableObjectValue answer with the
    // domain's name.
    setColumnIdentifiers(domainBrowserTable_, {"domain"});
    domainBrowserPanel_ = makeBrowserPanel("_domainBrowserPanel", "DOMAIN_BROWSER_TITLE", domainBrowserTable_,
                                           [this] { doDomainSelect(); }, [this] { doDomainCancel(); },
                                           domainSelectButton_);
    QObject::connect(domainBrowserTable_, &QTableWidget::itemSelectionChanged, this, [this] { doDomainChanged(); });
    QObject::connect(domainBrowserPanel_, &QDialog::finished, this, [this](int code) { browseDomainPanelDidEnd(code); });
  }
  // Dropped before the opening, so the reload in there asks the directory for its nodes anew.
  availableDomains_.reset();
  openBrowserPanel(domainBrowserPanel_, domainBrowserTable_, domainSelectButton_, prompt, window);
  // As with the volume picker, the blocked rebuild does not report the lost selection, so the
  // button is set by hand.
  doDomainChanged();
  return false;
}

void ListEditors::doDomainSelect() { domainBrowserPanel_->done(1); }

void ListEditors::doDomainCancel() { domainBrowserPanel_->done(0); }

void ListEditors::doDomainChanged() {
  domainSelectButton_->setEnabled(selectedRowOf(domainBrowserTable_) >= 0);
}

void ListEditors::browseDomainPanelDidEnd(int returnCode) {
  const int row = selectedRowOf(domainBrowserTable_);
  if (returnCode != 1 || row < 0 || !availableDomains_ || size_t(row) >= availableDomains_->size()) return;
  // Wrapped in a Value so that it can be compared with the stored items and appended to them.
  const Value node((*availableDomains_)[size_t(row)]);
  // A domain listed already is skipped without a write.
  if (std::find(domainList_.begin(), domainList_.end(), node) != domainList_.end()) return;
  domainList_.push_back(node);
  storeDomainList();
  reloadTable(w_.directoryServicesDomainTable);
  updateUserMappingsWarning();
}

// Unlike storeVolumeWhiteList this only writes, so callers must reload the table and update the
// warning themselves.
void ListEditors::storeDomainList() {
  hooks_.io->write([list = domainList_](PaneSettingsStore& store) { store.setPreferenceDirectoryServicesDomains(list); });
}

void ListEditors::directoryServicesDomainListDeleteButtonClicked() {
  if (selectedRowOf(w_.directoryServicesDomainTable) < 0 || hooks_.sheetOpen()) return;
  // Shares the message box with the whitelist; the handler passed here directs the answer to the
  // domain list.
  openRemoveConfirmation([this](int code) { deleteDomainWarnSheetDidEnd(code); });
}

void ListEditors::deleteDomainWarnSheetDidEnd(int returnCode) {
  // Read when the sheet ends, as for the whitelist: no selection or a row past the end removes
  // nothing.
  const int row = selectedRowOf(w_.directoryServicesDomainTable);
  if (returnCode != kRemoveButtonCode || row < 0 || size_t(row) >= domainList_.size()) return;
  domainList_.erase(domainList_.begin() + row);
  storeDomainList();
  reloadTable(w_.directoryServicesDomainTable);
  updateUserMappingsWarning();
  hooks_.refreshControlStates();
}

}  // namespace ha
