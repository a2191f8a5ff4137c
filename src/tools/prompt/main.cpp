// HalvoAgentPromptTool: asks the user one of two yes-or-no questions in an alert and
// answers in its exit status.
//   HalvoAgentPromptTool appRunning|openPrefs
// 1 when the user chose the alternate button, 0 for the default one; 0 without showing
// anything for another word; 2 when there is no display to show the alert on, and for no
// word, more than one or an option (with the usage).
//
// Escape and closing the window choose the alternate button ("Stop", "No"): the answer that
// does not go on.
#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pane/qt/alert_width.h"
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
  box.setEscapeButton(alternate);
  ha::fitAlertWidthToText(box);  // room for the title in the window's frame, and the text
  box.exec();
  return box.clickedButton() == alternate ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: HalvoAgentPromptTool appRunning | openPrefs\n"
      "       HalvoAgentPromptTool --help | --version\n"
      "  asks the question; exit status 1 for the alternate answer, else 0\n";
  ha::answerHelpOrVersion(argc, argv, "HalvoAgentPromptTool", kUsage);
  // An uninstaller may pass a word of a later version: that is answered 0 without a
  // question. No word at all, an option or a second word is a mistake of whoever typed it.
  if (argc != 2)
    return ha::usageError("HalvoAgentPromptTool", kUsage, argc < 2 ? "a question is needed" : "one question at a time");
  if (argv[1][0] == '-')
    return ha::usageError("HalvoAgentPromptTool", kUsage, std::string("unknown argument ") + argv[1]);
  auto alert = ha::promptAlertFor(argv[1]);
  if (!alert) return 0;
  ha::PromptDisplay display = ha::probePromptDisplay(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
  if (display == ha::PromptDisplay::None) {
    std::fprintf(stderr, "HalvoAgentPromptTool: no display to ask on (DISPLAY and WAYLAND_DISPLAY)\n");
    return kNoDisplay;
  }
  setenv("QT_QPA_PLATFORM", ha::qtPlatformName(display), 1);
  QApplication app(argc, argv);
  return ask(*alert);
}
