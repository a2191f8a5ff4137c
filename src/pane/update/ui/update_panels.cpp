/*
 * Lays out the update windows and sets the texts that stay the same; the delegate fills in the
 * rest and connects the buttons. The widgets are members of their panels, while the layouts are
 * made with new and belong to the panel. Adding a widget to a layout makes the panel its Qt
 * parent, but the members are destroyed before the QDialog base, which therefore finds none of
 * them left to delete.
 */
#include "pane/update/ui/update_panels.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/bundle.h"

namespace ha {
namespace {

QString updateText(const char* key) { return QString::fromStdString(Bundle::main().localizedString(key, "Update")); }

}  // namespace

NotesBrowser::NotesBrowser() {
  setOpenLinks(false);
  setOpenExternalLinks(false);
}

// The invalid variant means "no such resource", so an image or style sheet named in the notes
// stays unloaded.
QVariant NotesBrowser::loadResource(int, const QUrl&) { return {}; }

UpdatePanel::UpdatePanel() {
  setWindowTitle(updateText("UPDATE_PANEL_TITLE"));
  setObjectName("updatePanel");
  icon.setFixedSize(64, 64);
  icon.setScaledContents(true);
  QFont big = headline.font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.2);
  headline.setFont(big);
  headline.setWordWrap(true);
  tagline.setWordWrap(true);
  notes.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  ignore.setText(updateText("UPDATE_IGNORE_TITLE"));
  later.setText(updateText("UPDATE_LATER_TITLE"));
  download.setDefault(true);
  download.setAutoDefault(true);
  // Push buttons in a dialog are auto-default from the start; without this, Enter would press
  // whichever of these two has the focus instead of the download button.
  ignore.setAutoDefault(false);
  later.setAutoDefault(false);

  auto* texts = new QVBoxLayout;
  texts->addWidget(&headline);
  texts->addWidget(&tagline);
  texts->addWidget(&runningVersion);
  auto* top = new QHBoxLayout;
  top->addWidget(&icon, 0, Qt::AlignTop);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(&ignore);
  buttons->addStretch(1);
  buttons->addWidget(&later);
  buttons->addWidget(&download);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(&notes, 1);
  layout->addLayout(buttons);
}

// The order matters: the layout has to be activated before minimumSizeHint takes in the new notes
// size, and the size reached by resize then becomes the minimum. A larger minimum from an earlier
// call would hold the resize back, so the caller clears it first.
void UpdatePanel::setNotesSize(int width, int height) {
  notes.setMinimumSize(width, height);
  layout()->activate();
  resize(minimumSizeHint());
  setMinimumSize(size());
}

DownloadPanel::DownloadPanel() {
  setObjectName("downloadPanel");
  cancel.setText(updateText("UPDATE_CANCEL_TITLE"));
  bar.setMinimumWidth(360);
  auto* buttons = new QHBoxLayout;
  // The stretch gives the byte count the spare width and keeps the cancel button at the right
  // edge.
  buttons->addWidget(&byteCount, 1);
  buttons->addWidget(&cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(&label);
  layout->addWidget(&bar);
  layout->addLayout(buttons);
}

PasswordPanel::PasswordPanel() {
  setObjectName("passwordPanel");
  setWindowTitle(updateText("UPDATE_PASSWORD_TITLE"));
  label.setText(updateText("UPDATE_PASSWORD_MSG"));
  label.setWordWrap(true);
  entry.setEchoMode(QLineEdit::Password);
  entry.setMinimumWidth(300);
  cancel.setText(updateText("UPDATE_CANCEL_TITLE"));
  ok.setText(QStringLiteral("OK"));
  ok.setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(&cancel);
  buttons->addWidget(&ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(&label);
  layout->addWidget(&entry);
  layout->addLayout(buttons);
}

PreparingPanel::PreparingPanel() {
  setObjectName("preparingPanel");
  setWindowTitle(updateText("UPDATE_PREPARING_MSG"));
  label.setText(updateText("UPDATE_PREPARING_MSG"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(&label);
}

}  // namespace ha
