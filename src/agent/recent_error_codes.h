#pragma once
// The recent-error codes: every problem and recovery the agent reports to the user goes
// into the recent-errors list with one of these codes and the localized text of its key.
// Two codes are shared by two messages each, so a report names its row, not its code.
#include <cstdint>
#include <string>
#include <vector>

namespace ha {

class Bundle;

enum class RecentError {
  AbnormalStartup,
  AgentCrashed,
  RouterNotFound,
  RouterHasNoWANAddress,
  SessionWithoutLogout,  // description and host, or the one of them known, or "the client at ADDRESS"
  BadLogin,              // client address
  ReclaimedSession,      // host
  DDNSBadAuthorization,
  DDNSNoHost,
  DDNSAbuse,
  DDNSServerNotAvailable,
  DDNSRecoverable,
  DDNSUnrecoverable,
  RouterPortInUse,  // desired port
  IncompatibleRouter,
  InvalidDefaultUserPath,
  NoComputerName,
  RecoveredFromDDNSError,
  RecoveredFromRouterError,
};

struct RecentErrorRow {
  RecentError error;
  int32_t code;
  const char* key;  // localized-string key of the message
  bool isFormat;    // the text takes "%@" arguments
};

// Codes with the top bit set are recovery notices; they are stored negative.
inline constexpr int32_t kRecoveryNoticeBit = INT32_MIN;

const RecentErrorRow& recentErrorRow(RecentError error);
const std::vector<RecentErrorRow>& recentErrorTable();

// The message of a report: the localized text of its key, with the arguments filled in
// when the text is a format.
std::string recentErrorMessage(Bundle& bundle, RecentError error, const std::vector<std::string>& arguments = {});

}  // namespace ha
