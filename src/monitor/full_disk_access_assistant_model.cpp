/*
 * Answers the full-disk-access assistant's questions as plain functions of their arguments:
 * whether to offer the notification or the window, what a step's picture is called and says, and
 * what a drag carries. The one piece of lasting state is in FullDiskAccessSteps, where next()
 * moves one step forward and lets step 4 stand once its callback has agreed.
 */
#include "monitor/full_disk_access_assistant_model.h"

#include "platform/bundle.h"

namespace ha {

bool shouldPresentFullDiskAccessNotification(const FullDiskAccessOfferInputs& in) {
  // A missing snapshot means no notification here, whereas the window's test below takes it as
  // access not reported and may still open.
  if (!in.snapshot || in.snapshot->fullDiskAccess || !in.snapshot->running) return false;
  return in.agentProcessExists && !in.notificationPresented && !in.dontCheck && !in.assistantOpen;
}

bool shouldPresentFullDiskAccessAssistant(const FullDiskAccessOfferInputs& in) {
  if (in.dontCheck || in.assistantOpen) return false;
  return !(in.snapshot && in.snapshot->fullDiskAccess);
}

std::string assistantLanguageSuffix(const std::string& localization) {
  const struct {
    const char *name, *code, *suffix;
  } languages[] = {{"German", "de", "DE"}, {"French", "fr", "FR"}, {"Japanese", "ja", "JP"}, {"Spanish", "es", "ES"}};
  // A bare code must match whole or be followed by "_" or "-", so "de_CH" gives DE while "den"
  // falls through to EN.
  for (const auto& l : languages)
    if (localization == l.name || localization == l.code || localization.rfind(std::string(l.code) + "_", 0) == 0 ||
        localization.rfind(std::string(l.code) + "-", 0) == 0)
      return l.suffix;
  return "EN";
}

std::string assistantStepImageName(int step, const std::string& suffix, bool dark) {
  const char* base = "SysPrefs_";
  switch (step) {
    case 2: base = "SysPrefs_Privacy1_"; break;
    case 3: base = "SysPrefs_Privacy2_"; break;
    case 4: base = "SysPrefs_Privacy4_"; break;
    default: break;
  }
  return std::string(base) + (dark ? "Dark_" : "Light_") + suffix;
}

std::vector<std::string> assistantStepPictureLines(int step, const std::function<std::string(const std::string&)>& text,
                                                   const std::string& serviceName) {
  if (step < 1 || step > 4) step = 1;
  // Every placeholder of these texts is the service's name.
  const std::string filled =
      fillPlaceholders(text("FDA_PICTURE" + std::to_string(step)), std::vector<std::string>(8, serviceName));
  std::vector<std::string> lines;
  // Empty pieces are kept: "a\n\nb" gives "a", "" and "b", and an empty text gives one empty line.
  for (size_t from = 0;;) {
    size_t end = filled.find('\n', from);
    lines.push_back(filled.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) return lines;
    from = end + 1;
  }
}

bool FullDiskAccessSteps::next(const std::function<bool()>& confirm) {
  if (step_ > 3) {
    wantsDismissal_ = true;
    return true;
  }
  ++step_;
  if (step_ != 4) return true;
  if (confirm()) {
    notGranted_ = false;
    showStep4_ = true;
    return true;
  }
  // The step was raised before confirm ran, so a refusal takes it back to 3 and the next call asks
  // again.
  step_ = 3;
  notGranted_ = true;
  return false;
}

std::vector<std::string> assistantDragTypes(const std::optional<std::string>& path,
                                            const std::optional<std::string>& profileName) {
  if (!path) return {};
  if (profileName) return {"text/uri-list", kConnectionProfileDragType};
  return {"text/uri-list"};
}

Value connectionProfilePropertyList(const std::string& profileName, const std::string& path) {
  return Value::dictionary({{"name", Value(profileName)}, {"path", Value(path)}});
}

}  // namespace ha
