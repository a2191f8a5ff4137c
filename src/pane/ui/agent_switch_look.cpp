/*
 * Draws one state, running or not, onto widgets handed in by pointer. setAgentStatus records the
 * state, picks the instruction by key through text_, moves the slider and then recolours the
 * labels. The slider's own state can differ from the recorded one once the user moves it, until
 * the next setAgentStatus.
 */
#include "pane/ui/agent_switch_look.h"

#include <QLabel>
#include <QLineEdit>

#include "pane/ui/kx_slider_control.h"

namespace ha {

AgentSwitchLook::AgentSwitchLook(AgentSwitchWidgets widgets, std::function<std::string(const char*)> text)
    : w_(widgets), text_(std::move(text)) {}

bool AgentSwitchLook::switchedOn() const { return w_.slider->state() == 1; }

void AgentSwitchLook::showInstruction(const std::string& text) { w_.instruction->setText(QString::fromStdString(text)); }

void AgentSwitchLook::showPortCheck(const AgentStartCheck& check) {
  if (check.portError && !w_.portField->text().trimmed().isEmpty()) {
    w_.portErrorField->setText(QString::fromStdString(text_(check.portError)));
    w_.portErrorIcon->show();
    w_.portErrorField->show();
  } else {
    w_.portErrorIcon->hide();
    w_.portErrorField->hide();
  }
}

void AgentSwitchLook::setAgentStatus(bool running) {
  agentStatus_ = running;
  showInstruction(text_(running ? "AGENT_DEACTIVATE_MSG" : "AGENT_ACTIVATE_MSG"));
  // The state goes first: updateUI places the handle by it, and applySwitchColours reads it.
  w_.slider->setState(running ? 1 : 0);
  w_.slider->updateUI();
  applySwitchColours();
}

void AgentSwitchLook::applySwitchColours() {
  KXSliderControl* slider = w_.slider;
  const QPalette base = w_.window->palette();  // the disabled text colour, and Highlight when on
  QPalette offPalette = base;
  // This overload sets all colour groups, so the label greys with the slider, whatever group it is
  // drawn in.
  offPalette.setColor(QPalette::WindowText, base.color(slider->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                        QPalette::WindowText));
  w_.offLabel->setPalette(offPalette);
  QPalette onPalette = base;
  QColor onColour = !slider->isEnabled()   ? base.color(QPalette::Disabled, QPalette::WindowText)
                    : slider->state() == 1 ? base.color(QPalette::Active, QPalette::Highlight)
                                           : base.color(QPalette::Active, QPalette::WindowText);
  // Both groups get the colour, so it stays when the window loses the focus.
  onPalette.setColor(QPalette::Active, QPalette::WindowText, onColour);
  onPalette.setColor(QPalette::Inactive, QPalette::WindowText, onColour);
  w_.onLabel->setPalette(onPalette);
}

}  // namespace ha
