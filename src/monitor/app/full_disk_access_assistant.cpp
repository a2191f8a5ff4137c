/*
 * Shows the assistant as a dialog whose widgets are all built once in the constructor and then
 * shown or hidden by refresh according to the step model. The next button runs nextStep, which at
 * step 3 first waits for the agent's answer, then afterNextStep, which advances the model and
 * either refreshes or closes. Cancel, Escape and finishing all end in doClose, which reports the
 * checkbox once and hides the window without deleting it.
 */
#include "monitor/app/full_disk_access_assistant.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDrag>
#include <QEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>
#include <vector>

#include "base/console_log.h"
#include "base/plist.h"
#include "helper/agent_job_request.h"
#include "monitor/app/assistant_step_picture.h"
#include "platform/bundle.h"
#include "platform/service_control.h"

namespace ha {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

void DraggablePathIcon::mousePressEvent(QMouseEvent* event) {
  // Without a path or a picture there is nothing to drag, so the press is handled as on an
  // ordinary label.
  if (pathName.empty() || pixmap().isNull()) return QLabel::mousePressEvent(event);
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(qs(pathName))});
  // The profile travels beside the file URL as a second format; if it cannot be written as a
  // property list, the file alone is dragged.
  if (profileName)
    if (auto plist = writePropertyList(connectionProfilePropertyList(*profileName, pathName), PlistFormat::XML))
      data->setData(kConnectionProfileDragType, QByteArray(reinterpret_cast<const char*>(plist->data()), plist->size()));
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  drag->setPixmap(pixmap());
  // The picture hangs by its middle from the pointer: a 48 by 48 icon is held at 24, 24.
  drag->setHotSpot(QPoint(pixmap().width() / 2, pixmap().height() / 2));
  drag->exec(Qt::CopyAction | Qt::LinkAction);
}

FullDiskAccessAssistant::FullDiskAccessAssistant(Hooks hooks, std::string applicationName, std::string applicationPath,
                                                 std::string languageSuffix)
    : hooks_(std::move(hooks)),
      applicationName_(std::move(applicationName)),
      applicationPath_(std::move(applicationPath)),
      suffix_(std::move(languageSuffix)) {
  setWindowTitle(qs(hooks_.text("FDA_ASSISTANT_TITLE")));
  // The window's owner keeps it in a unique_ptr and asks it later whether it is still active, so
  // closing must not delete it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  stepImage_ = new QLabel;
  stepImage_->setObjectName("stepPicture");
  statusImage_ = new QLabel;
  statusImage_->setAlignment(Qt::AlignTop);
  top->addWidget(stepImage_);
  top->addWidget(statusImage_);
  layout->addLayout(top);

  layout->addWidget(paragraph(hooks_.text("FDA_STEP1")));
  help_ = new QPushButton(qs(hooks_.text("FDA_OPEN_HELP")));
  connect(help_, &QPushButton::clicked, this, [this] {
    if (auto page = hooks_.resource("FullDiskAccess.html")) QDesktopServices::openUrl(QUrl::fromLocalFile(qs(*page)));
  });
  layout->addWidget(help_, 0, Qt::AlignLeft);
  step2_ = paragraph(hooks_.text("FDA_STEP2"));
  layout->addWidget(step2_);
  // The step-3 texts take the program's name.
  step3Title_ = paragraph(fillPlaceholders(hooks_.text("FDA_STEP3_TITLE_FMT"), {applicationName_}));
  step3Title_->setStyleSheet("font-weight: bold");
  step3Info_ = paragraph(fillPlaceholders(hooks_.text("FDA_STEP3_INFO_FMT"), {applicationName_}));
  layout->addWidget(step3Title_);
  layout->addWidget(step3Info_);
  icon_ = new DraggablePathIcon;
  // Only the path is set here, with no profile name, so this icon drags just the program's file.
  icon_->pathName = applicationPath_;
  icon_->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(48, 48));
  icon_->setToolTip(qs(applicationPath_));
  layout->addWidget(icon_, 0, Qt::AlignLeft);
  notGranted_ = paragraph(hooks_.text("FDA_NOT_GRANTED"));
  notGranted_->setStyleSheet("color: #c03030");
  layout->addWidget(notGranted_);
  step4_ = paragraph(hooks_.text("FDA_STEP4"));
  layout->addWidget(step4_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  dontShowAgain_ = new QCheckBox(qs(hooks_.text("FDA_DONT_SHOW_AGAIN")));
  buttons->addWidget(dontShowAgain_);
  buttons->addStretch(1);
  cancel_ = new QPushButton(qs(hooks_.text("CANCEL")));
  next_ = new QPushButton;
  next_->setObjectName("nextButton");
  // Return presses this button, which is why it stays enabled even while an answer is awaited.
  next_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(next_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    steps_.cancel();
    doClose();
  });
  connect(next_, &QPushButton::clicked, this, [this] { nextStep(); });
  // Escape and the window's close button arrive here rather than at the cancel button. The check
  // skips a dialog that doClose has already dealt with.
  connect(this, &QDialog::rejected, this, [this] {
    if (active_) doClose();
  });
  // Comes last because refresh touches nearly every widget created above.
  refresh();
}

QLabel* FullDiskAccessAssistant::paragraph(const std::string& text) {
  auto* label = new QLabel(qs(text));
  label->setTextFormat(Qt::PlainText);
  // Wrapped text has no natural width, so the minimum below keeps the paragraphs from collapsing
  // into narrow columns.
  label->setWordWrap(true);
  label->setMinimumWidth(420);
  return label;
}

void FullDiskAccessAssistant::nextStep() {
  // Step 4 is reached only with the agent's fresh answer; the button does nothing until it
  // has come (disabled, it would hand the focus, and Return, to another button).
  if (confirming_) return;
  // The other steps need nothing from the agent and go ahead at once.
  if (steps_.step() != 3) return afterNextStep(true);
  confirming_ = true;
  // The answer may come after this window has been replaced by another; the QPointer is null then
  // and the answer is dropped.
  hooks_.confirmFullDiskAccess([self = QPointer<FullDiskAccessAssistant>(this)](bool granted) {
    if (!self) return;
    // Cleared before going on, so that after a refusal at step 3 the button can ask again.
    self->confirming_ = false;
    self->afterNextStep(granted);
  });
}

void FullDiskAccessAssistant::afterNextStep(bool granted) {
  // A refusal leaves the step unchanged but still reaches refresh below, which updates the
  // not-granted text.
  if (!steps_.next([granted] { return granted; })) {
    logf("Full disk access assistant: the agent still cannot read every file; staying at step 3");
    QApplication::beep();
  } else if (!steps_.wantsDismissal()) {
    logf("Full disk access assistant: step %d", steps_.step());
  }
  if (steps_.wantsDismissal()) return doClose();
  refresh();
}

void FullDiskAccessAssistant::doClose() {
  if (!active_) return;
  // Cleared before the hook is called, so a second way of closing finds the window inactive and
  // the hook is told only once.
  active_ = false;
  if (hooks_.closed) hooks_.closed(dontShowAgain_->isChecked());
  // The window goes once this click has been handled.
  QTimer::singleShot(0, this, [this] { hide(); });
}

void FullDiskAccessAssistant::refresh() {
  step2_->setVisible(steps_.showStep2());
  step3Title_->setVisible(steps_.showStep3());
  step3Info_->setVisible(steps_.showStep3());
  icon_->setVisible(steps_.showStep3());
  notGranted_->setVisible(steps_.showNotGranted());
  step4_->setVisible(steps_.showStep4());
  next_->setText(qs(hooks_.text(steps_.nextLabelKey())));
  // If the file is not found, the previous status picture stays.
  if (auto path = hooks_.resource(std::string(steps_.statusImage()) + ".png")) statusImage_->setPixmap(QPixmap(qs(*path)));
  showStepImage();
  adjustSize();
  // adjustSize stops at two thirds of the screen's height; the wrapped steps need their
  // full height at this width, or they slide under the picture.
  if (const int needed = layout()->totalHeightForWidth(width()); needed > height()) resize(width(), needed);
}

void FullDiskAccessAssistant::showStepImage() {
  // The dark picture on a dark window, as the palette says now.
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  // The name serves as a key, not a file to load: step, language suffix and darkness decide the
  // picture, and an unchanged name means there is nothing to redraw. A window colour counts as
  // dark below 128 on Qt's lightness scale of 0 to 255.
  const std::string name = assistantStepImageName(steps_.step(), suffix_, dark);
  if (name == currentImageName_) return;
  const std::vector<std::string> lines =
      assistantStepPictureLines(steps_.step(), hooks_.text, ServiceControl::unitName(kAgentJobLabel));
  const QPixmap picture = drawAssistantStepPicture(lines, font(), dark, devicePixelRatio());
  stepImage_->setPixmap(picture);
  // The size is taken in logical pixels: 720 by 240 device pixels at ratio 2 make a label of 360
  // by 120.
  stepImage_->setFixedSize(picture.deviceIndependentSize().toSize());  // never squeezed by the texts below
  // What the picture shows, for those who do not see it.
  QStringList description;
  for (const std::string& line : lines) description << qs(line);
  stepImage_->setAccessibleDescription(description.join('\n'));
  currentImageName_ = name;
}

bool FullDiskAccessAssistant::event(QEvent* event) {
  // Each return to the window, for instance from the system's settings, asks for a fresh status.
  if (event->type() == QEvent::WindowActivate && hooks_.becameActive) hooks_.becameActive();
  return QDialog::event(event);
}

void FullDiskAccessAssistant::changeEvent(QEvent* event) {
  // Switching between light and dark while the window is open redraws the picture; other palette
  // changes end at the name check.
  if (event->type() == QEvent::PaletteChange) showStepImage();
  QDialog::changeEvent(event);
}

}  // namespace ha
