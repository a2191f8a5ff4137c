#pragma once
// A running session's status record: what the status files and the running summary show of
// it, typed while the agent keeps it, and its dictionary form made only where it leaves the
// agent (the summary's "sessioninfo" and the recent-sessions list).
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha {

// The client's description of itself ("sInf"), kept as text made safe for the status
// files; a pool's description is kept on its parent.
struct ClientDescription {
  std::optional<std::string> host, client, role, description, summary;
};

// The description's keys on the wire and in the session record, in the order the record
// lists them.
struct ClientDescriptionField {
  const char* key;
  std::optional<std::string> ClientDescription::*text;
};
inline constexpr ClientDescriptionField kClientDescriptionFields[] = {
    {"remote_host", &ClientDescription::host},       {"remote_client", &ClientDescription::client},
    {"remote_role", &ClientDescription::role},       {"remote_desc", &ClientDescription::description},
    {"remote_summary", &ClientDescription::summary},
};
inline constexpr const char* kReclaimByKey = "reclaimBy";

// The record as one refresh found the session; dates are seconds since 2001. A pool
// parent's counts include its children, present and departed.
struct SessionStatus {
  double birth = 0;     // the first refresh: kept by every later one
  bool primary = true;  // not a pool child
  int32_t serialMode = 0;
  bool secure = false;
  uint32_t commands = 0;
  uint32_t poolSize = 0;  // the children in its pool
  int64_t rx = 0;
  int64_t tx = 0;
  double duration = 0;                       // since the session started
  std::optional<std::string> secureDetails;  // a secure session's TLS details
  std::optional<std::string> remoteAddress;
  ClientDescription client;  // made safe for the status files
  bool loggedIn = false;     // ever
  std::optional<std::string> reclaimBy;
};

// The record's dictionary, with the keys and value types its readers know.
Value sessionStatusRecord(const SessionStatus& status);

}  // namespace ha
