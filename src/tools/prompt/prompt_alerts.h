#pragma once
// The prompt tool's two questions: the word that asks each, and the keys of its texts in
// the tool's string table (resources/en.lproj/PromptTool.plist).
#include <optional>
#include <string_view>

namespace ha {

inline constexpr const char* kPromptStringTable = "PromptTool";

struct PromptAlert {
  std::string_view word;
  const char* titleKey;
  const char* messageKey;
  const char* defaultButtonKey;    // exit status 0
  const char* alternateButtonKey;  // exit status 1
};

inline constexpr PromptAlert kPromptAlerts[] = {
    {"appRunning", "APP_STILL_RUNNING_TITLE", "APP_STILL_RUNNING_MSG", "CONTINUE", "STOP"},
    {"openPrefs", "OPEN_SYSTEM_PREFERENCES_TITLE", "OPEN_SYSTEM_PREFERENCES_MSG", "YES", "NO"},
};

inline std::optional<PromptAlert> promptAlertFor(std::string_view word) {
  for (const PromptAlert& alert : kPromptAlerts)
    if (alert.word == word) return alert;
  return std::nullopt;
}

}  // namespace ha
