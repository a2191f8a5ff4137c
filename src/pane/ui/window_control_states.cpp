/*
 * Gathers the lock, the agent's state and the settings on screen into one plain set of inputs, has
 * the rules turn that into a state per named control, and puts those states on the widgets. A
 * refresh runs the whole path again and keeps no earlier result, so it can be called after any
 * change. The slider and the agent's colours are brought up to date last, once the new states are
 * in place.
 */
#include "pane/ui/window_control_states.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "pane/ui/agent_switch_panel.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/wan_test_buttons.h"
#include "pane/ui/window_lock.h"

namespace ha {

// `ruled_` is built from `parts_`, not from the emptied parameter; this works because `parts_` is
// declared first in the class and so initialised first.
WindowControlStates::WindowControlStates(Parts parts) : parts_(std::move(parts)), ruled_(bindRuledControls(*parts_.window)) {}

PaneControlInputs WindowControlStates::inputs() {
  const SettingsWidgets& w = *parts_.widgets;
  PaneControlInputs in;
  // While the settings are being read the window counts as locked, which also keeps the start
  // check below from running on half-filled fields.
  in.authorized = parts_.lock->isAuthenticated() && !(parts_.readingSettings && parts_.readingSettings());
  in.agentRunning = parts_.agent->look().agentStatus();
  in.okayToStart = in.authorized && !in.agentRunning && parts_.agent->okayToStartAgentWithInteraction();
  // isHidden() tells whether the field itself was hidden; isVisible() would also be false whenever
  // the window is not on screen.
  in.portRefused = in.authorized && !in.agentRunning && !w.portErrorAlertField->isHidden();
  in.configureRouter = w.configureRouterCheckbox->isChecked();
  in.dynamicDNS = w.dynamicDNSCheckbox->isChecked();
  in.dynamicDNSFieldsFilled =
      !w.dynamicDNSUsernameField->text().isEmpty() && !w.dynamicDNSPasswordField->text().isEmpty() && !w.dynamicDNSHostNameField->text().isEmpty();
  in.volumeWhitelist = w.volumeWhitelistCheckbox->isChecked();
  in.whitelistRowSelected = !w.volumeWhitelistTable->selectedItems().isEmpty();
  in.defaultUserPath = w.defaultUserPathCheckbox->isChecked();
  in.useDirectoryServices = w.useDirectoryServicesCheckbox->isChecked();
  in.limitToDomains = w.directoryServicesLimitToDomainsCheckbox->isChecked();
  in.domainRowSelected = !w.directoryServicesDomainTable->selectedItems().isEmpty();
  in.showMonitor = w.showMonitorInMenuBarCheckbox->isChecked();
  return in;
}

void WindowControlStates::refresh() {
  const PaneControlInputs in = inputs();
  apply(paneControlStates(in));
  if (in.authorized && !in.agentRunning) parts_.agent->look().showInstruction(parts_.text(instructionKey(in)));
  parts_.slider->updateUI();
  parts_.agent->look().applySwitchColours();
}

void WindowControlStates::apply(const PaneControlStates& states) {
  for (const auto& [name, state] : states) {
    auto found = ruled_.find(name);
    if (found == ruled_.end()) continue;  // the rules name the same outlets whatever the inputs
    QWidget* w = found->second;
    // QWidget::setEnabled is not virtual, so a version declared by the slider's own class would be
    // missed through `w`.
    if (w == parts_.slider)
      parts_.slider->setEnabled(state.enabled);
    else
      w->QWidget::setEnabled(state.enabled);
  }
  // A test's button waits for its result.
  if (parts_.wanTests->routerRunning()) parts_.widgets->testRouterButton->setEnabled(false);
  if (parts_.wanTests->dynamicDNSRunning()) parts_.widgets->dynamicDNSTestConfigurationButton->setEnabled(false);
  // Only the update controls are hidden by the rules; the others show or hide by values.
  for (const char* name : {"_checkForUpdatesNowButton", "_updateLastCheckedDateField"})
    ruled_.at(name)->setVisible(!states.at(name).hidden);
}

}  // namespace ha
