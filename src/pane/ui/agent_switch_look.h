#pragma once
// What the settings window's agent switch shows: the slider's position and colours, the
// instruction beneath it, and the port's error beside its field after a start check.
//
// Qt's thread only.
#include <functional>
#include <string>

#include "pane/core/agent_start_rule.h"

class QLabel;
class QLineEdit;
class QWidget;

namespace ha {

class KXSliderControl;

// The slider's widgets.
struct AgentSwitchWidgets {
  KXSliderControl* slider = nullptr;
  QLabel* instruction = nullptr;
  QLabel* onLabel = nullptr;
  QLabel* offLabel = nullptr;
  QLabel* portErrorIcon = nullptr;
  QLabel* portErrorField = nullptr;
  QLineEdit* portField = nullptr;
  QWidget* window = nullptr;  // its palette colours the labels
};

class AgentSwitchLook {
 public:
  AgentSwitchLook(AgentSwitchWidgets widgets, std::function<std::string(const char* key)> text);

  // Whether the switch shows the agent running.
  bool agentStatus() const { return agentStatus_; }
  // Where the user moved the slider.
  bool switchedOn() const;
  void setAgentStatus(bool running);
  void applySwitchColours();
  void showInstruction(const std::string& text);
  // A start check's port error beside the field; an empty field asks for a port, so only a
  // port typed in is flagged.
  void showPortCheck(const AgentStartCheck& check);

 private:
  AgentSwitchWidgets w_;
  std::function<std::string(const char*)> text_;
  bool agentStatus_ = false;
};

}  // namespace ha
