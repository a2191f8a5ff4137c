#include "pane/model_ui/input_stream_panel.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ha {

namespace {

class InputStreamPanel : public VLInputStream::FeedbackPanel {
 public:
  void begin(const std::string& displayName) override {
    dialog_ = std::make_unique<QDialog>();
    dialog_->setObjectName("VLInputStream");
    dialog_->setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(dialog_.get());
    name_ = new QLabel(QString::fromStdString(displayName));
    name_->setObjectName("progressFileName");
    bar_ = new QProgressBar;
    bar_->setObjectName("progressBar");
    bar_->setRange(0, 100);
    cancel_ = new QPushButton(QObject::tr("Cancel"));
    cancel_->setObjectName("progressCancelButton");
    layout->addWidget(name_);
    layout->addWidget(bar_);
    layout->addWidget(cancel_);
    QObject::connect(cancel_, &QPushButton::clicked, [this] {
      cancelled_ = true;
      cancel_->setEnabled(false);
    });
    QObject::connect(dialog_.get(), &QDialog::rejected, [this] { cancelled_ = true; });
    dialog_->show();
  }
  void setPercent(int percent) override {
    if (bar_) bar_->setValue(percent);
  }
  bool runOnce() override {
    QApplication::processEvents();
    return !cancelled_;
  }
  void end() override {
    if (dialog_) dialog_->hide();
    dialog_.reset();
    name_ = nullptr;
    bar_ = nullptr;
    cancel_ = nullptr;
  }
  ~InputStreamPanel() override { end(); }

 private:
  std::unique_ptr<QDialog> dialog_;
  QLabel* name_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool cancelled_ = false;
};

}  // namespace

VLInputStream::PanelFactory inputStreamPanelFactory() {
  return [] { return std::unique_ptr<VLInputStream::FeedbackPanel>(new InputStreamPanel); };
}

}  // namespace ha
