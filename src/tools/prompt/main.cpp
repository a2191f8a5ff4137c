// HalvoAgentPromptTool: asks the user one of two yes-or-no questions in an alert and
// answers in its exit status.
//   HalvoAgentPromptTool appRunning|openPrefs
// 1 when the user chose the alternate button, 0 for the default one; 0 without showing
// anything for another word or none; 2 when there is no display to show the alert on.
//
// The alert cannot be dismissed: Escape and closing the window do nothing, so the answer
// is always one of the two buttons.
#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <cstdlib>

#include "platform/bundle.h"
#include "platform/command_line.h"
#include "tools/prompt/display_probe.h"
#include "tools/prompt/prompt_alerts.h"

namespace {

constexpr int kNoDisplay = 2;

QString localized(const char* key) {
  return QString::fromStdString(ha::Bundle::main().localizedString(key, ha::kPromptStringTable));
}

int ask(const ha::PromptAlert& alert) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(localized(alert.titleKey));
  box.setTextFormat(Qt::PlainText);
  box.setText(localized(alert.titleKey));
  box.setInformativeText(localized(alert.messageKey));
  if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel"))
    informative->setTextFormat(Qt::PlainText);
  QPushButton* chosenByDefault = box.addButton(localized(alert.defaultButtonKey), QMessageBox::AcceptRole);
  QPushButton* alternate = box.addButton(localized(alert.alternateButtonKey), QMessageBox::ActionRole);
  box.setDefaultButton(chosenByDefault);
  // Neither button rejects, so the box has no escape button and cannot be closed.
  box.exec();
  return box.clickedButton() == alternate ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "HalvoAgentPromptTool",
                          "usage: HalvoAgentPromptTool appRunning | openPrefs\n"
                          "  asks the question; exit status 1 for the alternate answer, else 0\n");
  auto alert = argc > 1 ? ha::promptAlertFor(argv[1]) : std::nullopt;
  if (!alert) return 0;
  ha::PromptDisplay display = ha::probePromptDisplay(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
  if (display == ha::PromptDisplay::None) return kNoDisplay;
  setenv("QT_QPA_PLATFORM", ha::qtPlatformName(display), 1);
  QApplication app(argc, argv);
  return ask(*alert);
}
