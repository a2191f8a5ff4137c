#pragma once
// Which controls of the settings window respond, which labels are greyed and which
// controls are hidden, as a function of the lock, the agent's state and the settings that
// depend on each other. Controls are named by their outlet names (the widgets' object
// names). The window applies the result; nothing here touches a widget.
#include <map>
#include <string>

namespace ha {

struct PaneControlInputs {
  bool authorized = false;
  bool agentRunning = false;
  bool okayToStart = false;  // the start check allows a start (fields, port)
  bool portRefused = false;  // the start check refused the port (its error shows beside it)
  bool configureRouter = false;
  bool dynamicDNS = false;
  bool dynamicDNSFieldsFilled = false;  // user name, password and host name all non-empty
  bool volumeWhitelist = false;
  bool whitelistRowSelected = false;
  bool defaultUserPath = false;
  bool useDirectoryServices = false;
  bool limitToDomains = false;
  bool domainRowSelected = false;
  bool showMonitor = false;
};

struct ControlState {
  bool enabled = false;
  bool greyed = false;  // labels: drawn in the disabled text colour
  bool hidden = false;
  bool operator==(const ControlState&) const = default;
};

using PaneControlStates = std::map<std::string, ControlState>;

// Every outlet the rules speak of, each with its state. Locked: the settings controls are
// disabled too (the window shows only the About tab then).
PaneControlStates paneControlStates(const PaneControlInputs& in);

// The string-table key of the instruction under the switch.
const char* instructionKey(const PaneControlInputs& in);

// The outlets that are labels (greyed with their controls), and the others.
bool isLabelOutlet(const std::string& outlet);

}  // namespace ha
