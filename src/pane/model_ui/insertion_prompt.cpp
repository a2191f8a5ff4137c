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

bool runPanel(const std::string& text, const std::function<Poll()>& poll) {
  QDialog dialog;
  dialog.setObjectName("InsertVolumePanel");
  dialog.setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(&dialog);
  auto* field = new QLabel(QString::fromStdString(text));
  field->setObjectName("insertPromptField");
  field->setWordWrap(true);
  auto* cancel = new QPushButton(QObject::tr("Cancel"));
  cancel->setObjectName("insertCancelButton");
  layout->addWidget(field);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  bool arrived = false;
  QTimer timer;
  timer.setInterval(50);
  QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
    switch (poll()) {
      case Poll::Waiting:
        return;
      case Poll::Arrived:
        arrived = true;
        dialog.accept();
        return;
      case Poll::GiveUp:
        dialog.reject();
        return;
    }
  });
  timer.start();
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  dialog.exec();
  return arrived;
}

}  // namespace

pane::VolumeSpecifier::InsertionPrompt insertionPromptPanel() {
  return [](const std::string& text, const std::function<Poll()>& poll) {
    if (QThread::currentThread() == qApp->thread()) return runPanel(text, poll);
    bool arrived = false;
    QMetaObject::invokeMethod(qApp, [&] { arrived = runPanel(text, poll); }, Qt::BlockingQueuedConnection);
    return arrived;
  };
}

}  // namespace ha
