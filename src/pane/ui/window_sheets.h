#pragma once
// The settings window's sheets: one at a time, window-modal, each answered through a
// continuation (never a nested loop). While one is open the window defers closing; the
// owner is told when the last has gone (`ended`), after the sheet's own continuation.
//
// Qt's thread only.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

namespace ha {

class WindowSheets {
 public:
  using Text = std::function<std::string(const char* key)>;
  WindowSheets(QWidget& window, Text text, std::function<void()> ended);

  // A sheet with the strings `titleKey` and `messageKey` (a title that equals the message
  // key is shown as it is) and one "OK"; nothing while the window is hidden or one is open.
  void showAlertWithTitle(const std::string& titleKey, const std::string& messageKey);
  // The same with texts already looked up.
  void showTextAlert(const QString& title, const QString& message);
  // A new sheet of the window, not shown yet.
  QMessageBox* newSheet(const char* objectName, const QString& title, const QString& message,
                        const QString& information);
  // Shows `box`; `answered` runs with the clicked button once it has gone.
  void present(QMessageBox* box, std::function<void(QAbstractButton* clicked)> answered = nullptr);
  // A sheet opened by another object (the list editors'): open, and its end.
  void opened(QMessageBox* box);
  void closed();

  bool inProgress() const { return inProgress_; }
  QMessageBox* open() const { return sheet_; }

 private:
  QWidget& window_;
  Text text_;
  std::function<void()> ended_;
  QPointer<QMessageBox> sheet_;
  bool inProgress_ = false;
};

}  // namespace ha
