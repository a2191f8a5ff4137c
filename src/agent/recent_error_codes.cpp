/*
 * Turns a RecentError into its code and the text shown to the user. A static table pairs them;
 * recentErrorRow picks a row by the enumerator's position, and recentErrorMessage takes that row's
 * key to the bundle for the text. The table is built on first use and only read afterwards, so
 * references to its rows stay valid.
 */
#include "agent/recent_error_codes.h"

#include "platform/bundle.h"

namespace ha {

const std::vector<RecentErrorRow>& recentErrorTable() {
  using E = RecentError;
  // A new enumerator needs its row at the same position, because the look-up never compares the
  // error field. BadLogin, for example, has the value 5 and gets the sixth row, code 257.
  static const std::vector<RecentErrorRow> table = {
      {E::AbnormalStartup, 1, "STATUS_ERROR_ABNORMAL_STARTUP", false},
      {E::AgentCrashed, 2, "STATUS_ERROR_AGENT_CRASHED", false},
      {E::RouterNotFound, 2, "STATUS_ERROR_ROUTER_NOT_FOUND", false},
      {E::RouterHasNoWANAddress, 4, "STATUS_ERROR_ROUTER_HAS_NO_WAN_IP", false},
      {E::SessionWithoutLogout, 256, "STATUS_ERROR_NO_SESSION_LOGOUT_FMT", true},
      {E::BadLogin, 257, "STATUS_ERROR_BAD_LOGIN_FMT", true},
      {E::ReclaimedSession, 258, "STATUS_ERROR_RECLAIMED_SESSION_FMT", true},
      {E::DDNSBadAuthorization, 512, "STATUS_ERROR_BAD_AUTHORIZATION_ERROR", false},
      {E::DDNSNoHost, 513, "STATUS_ERROR_NO_HOST_ERROR", false},
      {E::DDNSAbuse, 514, "STATUS_ERROR_ABUSE_ERROR", false},
      {E::DDNSServerNotAvailable, 515, "STATUS_ERROR_SERVER_NOT_AVAILABLE_ERROR", false},
      {E::DDNSRecoverable, 516, "STATUS_ERROR_RECOVERABLE_DDNS_ERROR", false},
      {E::DDNSUnrecoverable, 516, "STATUS_ERROR_UNRECOVERABLE_DDNS_ERROR", false},
      {E::RouterPortInUse, 768, "STATUS_ERROR_ROUTER_PORT_IN_USE", true},
      {E::IncompatibleRouter, 769, "STATUS_ERROR_INCOMPATIBLE_ROUTER", false},
      {E::InvalidDefaultUserPath, 1024, "STATUS_ERROR_INVALID_RZM_USERPATH", false},
      {E::NoComputerName, 1026, "STATUS_ERROR_NO_COMPUTER_NAME_DEFINED", false},
      {E::RecoveredFromDDNSError, int32_t(0x80000200u), "STATUS_RECOVERED_FROM_DDNS_ERROR", false},
      {E::RecoveredFromRouterError, int32_t(0x80000300u), "STATUS_RECOVERED_FROM_ROUTER_ERROR", false},
  };
  return table;
}

// A value past the last row makes at() throw std::out_of_range.
const RecentErrorRow& recentErrorRow(RecentError error) {
  // The table lists the enumeration in order.
  return recentErrorTable().at(size_t(error));
}

std::string recentErrorMessage(Bundle& bundle, RecentError error, const std::vector<std::string>& arguments) {
  const RecentErrorRow& row = recentErrorRow(error);
  // A session that ended without a logout names what is known of its client: its
  // description and host, or a single name.
  const bool oneName = error == RecentError::SessionWithoutLogout && arguments.size() == 1;
  // With one argument the usual text would have a placeholder too many, so another key is used.
  std::string text = bundle.localizedString(oneName ? "STATUS_ERROR_NO_SESSION_LOGOUT_ONE_FMT" : row.key);
  // Arguments passed for a row that is no format are ignored.
  return row.isFormat ? fillPlaceholders(text, arguments) : text;
}

}  // namespace ha
