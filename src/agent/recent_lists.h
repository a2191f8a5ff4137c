#pragma once
// The small files beside the status file: the recent-sessions and recent-errors lists,
// kept newest first across restarts. (The port file is agent/port_file.h.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

inline constexpr const char* kStatusFileName = ".ha_running_status";
inline constexpr const char* kRecentSessionsFileName = ".ha_running_sessions";
inline constexpr const char* kRecentErrorsFileName = ".ha_running_errors";

namespace recentkey {
inline constexpr const char* kErrorMessage = "errorMsg";
inline constexpr const char* kErrorCode = "errorCode";
inline constexpr const char* kTimeStamp = "timeStamp";
}  // namespace recentkey

// A list file: nothing when it is missing or holds anything but a list.
std::optional<Value::Array> readRecentList(const std::string& path);
// Whole list, XML property list, 0644 (the settings application reads it), atomically.
[[nodiscard]] bool writeRecentList(const std::string& path, const Value::Array& list);

// Puts {message, code, time} at the front and drops the oldest entries beyond `limit`.
void addRecentErrorInfo(Value::Array& list, const std::string& message, int32_t code, double nowSince2001,
                        size_t limit);

// Records an ended session {guid: record} at the front, dropping the oldest beyond
// `limit`. Monitor sessions, sessions without traffic and pool children are not recorded:
// false then.
bool addRecentConnectionInfo(Value::Array& list, const Value& record, const std::string& guid, size_t limit);

// Text a client supplied (session descriptions, host names) made safe for the property-list
// files: characters XML 1.0 forbids and ill-formed UTF-8 become U+FFFD, and the text is cut
// to at most kClientTextLimit bytes at a character boundary.
inline constexpr size_t kClientTextLimit = 1024;
std::string sanitizeClientText(std::string_view text);
// The same for a value: strings are sanitized, everything else is returned unchanged.
Value sanitizeClientValue(const Value& value);

}  // namespace ha
