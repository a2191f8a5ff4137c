#include "pane/model_ui/input_stream_panel.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>

namespace ha {

namespace {

// Runs `fn` on Qt's thread: at once there, else at its loop's next turn (nobody waits).
void onQtThread(std::function<void()> fn) {
  if (QThread::currentThread() == qApp->thread())
    fn();
  else
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// The reader's side holds this panel; the widgets are touched on Qt's thread only, in the
// order the reader asked. The cancel is the one thing that goes the other way.
class InputStreamPanel : public VLInputStream::FeedbackPanel {
 public:
  void begin(const std::string& displayName) override {
    onQtThread([shown = shown_, displayName] {
      auto* dialog = new QDialog;
      dialog->setObjectName("VLInputStream");
      dialog->setWindowModality(Qt::ApplicationModal);
      auto* layout = new QVBoxLayout(dialog);
      auto* name = new QLabel(QString::fromStdString(displayName));
      name->setObjectName("progressFileName");
      auto* bar = new QProgressBar;
      bar->setObjectName("progressBar");
      bar->setRange(0, 100);
      auto* cancel = new QPushButton(QObject::tr("Cancel"));
      cancel->setObjectName("progressCancelButton");
      layout->addWidget(name);
      layout->addWidget(bar);
      layout->addWidget(cancel);
      QObject::connect(cancel, &QPushButton::clicked, dialog, [shown, cancel] {
        shown->cancelled = true;
        cancel->setEnabled(false);
      });
      QObject::connect(dialog, &QDialog::rejected, dialog, [shown] { shown->cancelled = true; });
      shown->dialog = dialog;
      shown->bar = bar;
      dialog->show();
    });
  }
  void setPercent(int percent) override {
    onQtThread([shown = shown_, percent] {
      if (shown->bar) shown->bar->setValue(percent);
    });
  }
  bool cancelled() override { return shown_->cancelled; }
  void end() override {
    onQtThread([shown = shown_] {
      delete shown->dialog.data();
      shown->dialog.clear();
    });
  }
  ~InputStreamPanel() override { end(); }

 private:
  struct Shown {
    std::atomic<bool> cancelled = false;
    QPointer<QDialog> dialog;     // Qt's thread only
    QPointer<QProgressBar> bar;   // Qt's thread only
  };
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

}  // namespace

VLInputStream::PanelFactory inputStreamPanelFactory() {
  return [] { return std::unique_ptr<VLInputStream::FeedbackPanel>(new InputStreamPanel); };
}

}  // namespace ha
