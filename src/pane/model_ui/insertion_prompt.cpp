/*
 * Shows a modal dialog and asks a poll function on a timer whether to go on waiting. The poll's
 * answer and the Cancel button both end in the dialog's finished signal, the single place that
 * stops the timer, schedules the deletion and passes the result on. The dialog owns itself from
 * then on, so the caller keeps no handle to it.
 */
#include "pane/model_ui/insertion_prompt.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace ha {
namespace {

using Poll = pane::VolumeSpecifier::InsertionPoll;

// Opens the panel and leaves it to Qt's loop; it tells `done` once, when it closes.
void openPanel(const std::string& text, std::function<Poll()> poll, std::function<void(bool)> done) {
  auto* dialog = new QDialog;
  dialog->setObjectName("InsertVolumePanel");
  dialog->setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(dialog);
  auto* field = new QLabel(QString::fromStdString(text));
  field->setObjectName("insertPromptField");
  field->setWordWrap(true);
  auto* cancel = new QPushButton(QObject::tr("Cancel"));
  cancel->setObjectName("insertCancelButton");
  layout->addWidget(field);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // As a child of the dialog the timer is deleted with it, and so is the poll function held by the
  // connection.
  auto* timer = new QTimer(dialog);
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, dialog, [dialog, poll = std::move(poll)] {
    switch (poll()) {
      case Poll::Waiting:
        return;
      case Poll::Arrived:
        dialog->accept();
        return;
      case Poll::GiveUp:
        dialog->reject();
        return;
    }
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, timer, done = std::move(done)](int code) {
    // The dialog lives on until its deferred deletion, and a running timer could poll again in
    // that time.
    timer->stop();
    dialog->deleteLater();  // accept and reject only hide it
    // Arrived gives true; GiveUp and Cancel both give false.
    done(code == QDialog::Accepted);
  });
  timer->start();
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace

pane::VolumeSpecifier::InsertionPrompt insertionPromptPanel() {
  return [](const std::string& text, std::function<Poll()> poll, std::function<void(bool)> done) {
    if (QThread::currentThread() == qApp->thread()) return openPanel(text, std::move(poll), std::move(done));
    // From another thread this call is queued. The lambda is mutable so that both functions can be
    // moved out of it.
    QMetaObject::invokeMethod(qApp, [text, poll = std::move(poll), done = std::move(done)]() mutable {
      openPanel(text, std::move(poll), std::move(done));
    });
  };
}

}  // namespace ha
