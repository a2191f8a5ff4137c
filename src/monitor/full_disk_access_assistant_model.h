#pragma once
// The full-disk-access assistant without a toolkit: when its notification and its window
// are offered, its four steps, the step pictures, and what a drag of the agent's icon
// carries.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "monitor/agent_state.h"

namespace ha {

inline constexpr const char* kFullDiskAccessActionKey = "FDA_Fix";
inline constexpr const char* kConnectionProfileDragType = "com.velltechnologies.halvosync.connprofile";

struct FullDiskAccessOfferInputs {
  const AgentState* snapshot = nullptr;
  bool agentProcessExists = false;  // a root process named HalvoAgentRemote
  bool notificationPresented = false;  // already posted for this run of the agent
  bool dontCheck = false;              // "DontCheckForFullDiskAccess"
  bool assistantOpen = false;
};

// The notification: a running agent (in its status and as a process) without access, not
// yet told for this run, not turned off, no assistant open.
bool shouldPresentFullDiskAccessNotification(const FullDiskAccessOfferInputs& in);
// The window: not turned off, none open, and the agent does not report access.
bool shouldPresentFullDiskAccessAssistant(const FullDiskAccessOfferInputs& in);

// "EN", "DE", "FR", "JP" or "ES" for a preferred localisation ("German" or "de_CH" alike).
std::string assistantLanguageSuffix(const std::string& localization);
// The picture of a step (1 to 4; any other is step 1's), light or dark.
std::string assistantStepImageName(int step, const std::string& suffix, bool dark);
// What the picture of a step shows, line by line: the text of "FDA_PICTURE<step>" (any
// other step is step 1's) with the agent's service name for its placeholder, cut at its
// line breaks.
std::vector<std::string> assistantStepPictureLines(int step, const std::function<std::string(const std::string&)>& text,
                                                   const std::string& serviceName);

class FullDiskAccessSteps {
 public:
  int step() const { return step_; }
  bool showStep2() const { return step_ > 1; }
  bool showStep3() const { return step_ > 2; }
  bool showStep4() const { return showStep4_; }
  bool showNotGranted() const { return notGranted_; }
  bool wantsDismissal() const { return wantsDismissal_; }
  const char* nextLabelKey() const { return showStep4_ ? "WIZ_LABEL_CLOSE" : "WIZ_LABEL_NEXT_STEP"; }
  const char* statusImage() const { return showStep4_ ? "sync_complete_no_errors" : "Alert32"; }

  // The next button. At step 4 it closes; reaching step 4 asks `confirm` (a fresh status
  // of the agent) and stays at 3 with the note when access is still missing: answers
  // false then (the caller beeps).
  bool next(const std::function<bool()>& confirm);
  void cancel() { wantsDismissal_ = true; }

 private:
  int step_ = 1;
  bool showStep4_ = false, notGranted_ = false, wantsDismissal_ = false;
};

// The types a drag of `path` offers: a file URL, and the connection profile as well when
// a profile name is set.
std::vector<std::string> assistantDragTypes(const std::optional<std::string>& path,
                                            const std::optional<std::string>& profileName);
// The connection profile's property list: {"name", "path"}.
Value connectionProfilePropertyList(const std::string& profileName, const std::string& path);

}  // namespace ha
