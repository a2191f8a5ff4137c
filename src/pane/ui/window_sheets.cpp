/*
 * Builds the window's message boxes and shows them without blocking, tracking the one that is
 * open. The two alerts give up if the window is hidden or a sheet is already there; otherwise they
 * build a box, add its button and pass it to `present`. When a box finishes, the tracking is
 * cleared first, then its answer runs, then `ended_`. Sheets run by other objects use `opened` and
 * `closed` for the same bookkeeping.
 */
#include "pane/ui/window_sheets.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace ha {

namespace {

// An alert as wide as a sentence of about fifty characters, and as its longest word (a
// path, typically), at most three quarters of the screen: a path then breaks, if at all,
// only after one of its slashes, never inside a name.
void widenForItsText(QMessageBox* box) {
  const QFontMetrics metrics(box->font());
  // With an average character of 8 pixels this starts at 400; a path 600 pixels wide raises it to
  // 608, and a screen 800 wide brings it back to 600.
  int wanted = 50 * metrics.averageCharWidth();
  for (const QString& text : {box->text(), box->informativeText()})
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
      wanted = std::max(wanted, metrics.horizontalAdvance(word) + metrics.averageCharWidth());
  if (QScreen* screen = box->screen()) wanted = std::min(wanted, screen->availableGeometry().width() * 3 / 4);
  // The width is set on Qt's own labels, found by their internal names, because a message box
  // sizes itself from its contents. A label that is not found is skipped.
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
    if (auto* label = box->findChild<QLabel*>(QString::fromLatin1(name))) label->setMinimumWidth(wanted);
}

}  // namespace

WindowSheets::WindowSheets(QWidget& window, Text text, std::function<void()> ended)
    : window_(window), text_(std::move(text)), ended_(std::move(ended)) {}

QMessageBox* WindowSheets::newSheet(const char* objectName, const QString& title, const QString& message,
                                    const QString& information) {
  auto* box = new QMessageBox(&window_);
  // The box deletes itself once closed, so `sheet_` is a QPointer that turns null with it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(objectName);
  box->setWindowModality(Qt::WindowModal);
  // Plain text keeps Qt from reading markup into a message or path that happens to contain angle
  // brackets.
  box->setTextFormat(Qt::PlainText);
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(title);
  box->setText(message);
  box->setInformativeText(information);
  widenForItsText(box);
  return box;
}

void WindowSheets::showAlertWithTitle(const std::string& titleKey, const std::string& messageKey) {
  if (!window_.isVisible() || sheet_) return;
  QMessageBox* box =
      newSheet("alertSheet", QString::fromStdString(messageKey == titleKey ? titleKey : text_(titleKey.c_str())),
               QString::fromStdString(text_(titleKey.c_str())), QString::fromStdString(text_(messageKey.c_str())));
  box->setDefaultButton(box->addButton(QString::fromStdString(text_("OK")), QMessageBox::AcceptRole));
  present(box);
}

void WindowSheets::showTextAlert(const QString& title, const QString& message) {
  if (!window_.isVisible() || sheet_) return;
  QMessageBox* box = newSheet("alertSheet", title, title, message);
  box->setDefaultButton(box->addButton(QString::fromStdString(text_("OK")), QMessageBox::AcceptRole));
  present(box);
}

// The caller makes sure that no other sheet is open; only the two alerts check this themselves.
void WindowSheets::present(QMessageBox* box, std::function<void(QAbstractButton*)> answered) {
  QObject::connect(box, &QMessageBox::finished, &window_, [this, box, answered = std::move(answered)] {
    QAbstractButton* clicked = box->clickedButton();
    // After the sheet has gone: its answer, then a deferred close.
    QTimer::singleShot(0, &window_, [this, answered, clicked] {
      // Cleared before the answer runs, so that the answer can open a sheet of its own, which the
      // alerts would otherwise refuse.
      sheet_ = nullptr;
      inProgress_ = false;
      if (answered) answered(clicked);
      if (ended_) ended_();
    });
  });
  opened(box);
  box->open();
}

void WindowSheets::opened(QMessageBox* box) {
  inProgress_ = true;
  sheet_ = box;
}

void WindowSheets::closed() {
  sheet_ = nullptr;
  inProgress_ = false;
  if (ended_) ended_();
}

}  // namespace ha
