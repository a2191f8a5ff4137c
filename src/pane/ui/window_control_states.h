#pragma once
// Which of the settings window's controls may be used: the rules of pane_control_states.h
// over the lock, the agent's state and the settings that depend on each other, applied to
// every control they name, with the switch's instruction and colours that go with them.
//
// Qt's thread only.
#include <functional>
#include <string>

#include "pane/core/pane_control_states.h"
#include "pane/ui/settings_widgets.h"

namespace ha {

class AgentSwitchPanel;
class KXSliderControl;
class PaneLock;
class WanTestButtons;

class WindowControlStates {
 public:
  struct Parts {
    QWidget* window = nullptr;
    const SettingsWidgets* widgets = nullptr;
    KXSliderControl* slider = nullptr;
    PaneLock* lock = nullptr;
    AgentSwitchPanel* agent = nullptr;
    WanTestButtons* wanTests = nullptr;
    std::function<std::string(const char* key)> text;
    // The settings are being read (off Qt's thread): until they are shown, the controls stay
    // as while locked, so that nothing typed meanwhile is overwritten by the read.
    std::function<bool()> readingSettings;
  };
  explicit WindowControlStates(Parts parts);

  // What the rules are given now (the start check runs over the fields as typed).
  PaneControlInputs inputs();
  void refresh();

 private:
  void apply(const PaneControlStates& states);

  Parts parts_;
  RuledControls ruled_;  // the controls the rules name, by outlet
};

}  // namespace ha
