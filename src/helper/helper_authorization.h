#pragma once
// Whether the caller of a helper tool holds the tool's right. The caller is the process at
// the other end of the request socket (its kernel credentials, never what it sends), and it
// must be the process that started the tool, running as the tool's real user (or, in a
// privileged repair copy started by root, the unprivileged tool that relays for the user).
// polkit decides for every caller but root, over the system bus at its fixed address.
#include <string>

#include "helper/helper_tool.h"

namespace ha {

// The right every task needs (a polkit action).
inline constexpr const char* kHelperToolRight = "com.velltechnologies.HalvoAgent.authorized.action";
// The system bus, fixed whatever the environment says.
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";
// How long the user may take to answer an authentication dialog.
inline constexpr unsigned kAuthorizationTimeoutSeconds = 5 * 60;

struct HelperCaller {
  pid_t pid = -1;
  uid_t uid = 0;
};

// The caller by the request socket's peer credentials, checked as above; false (reason in
// *why) when it is not the process that started this one.
bool identifyHelperCaller(const HelperAuthorization& auth, HelperCaller* caller, std::string* why);

// polkit's answer for the caller and right: 0, -60005 (denied, or no answer) or -60006
// (the user dismissed the dialog). Root needs no question.
[[nodiscard]] int checkHelperRight(const HelperCaller& caller, const char* right);

// polkit's answer, asked by this process over the system bus, for `subject` (its pid, the
// pid's start time and its uid) and `right`; with `allowInteraction` polkit may ask the user
// through an authentication agent. 0, -60005 or -60006; *reached (when given) says whether
// polkit answered at all, and *why holds the reason for a refusal. A process may ask about
// itself; about others only as root.
[[nodiscard]] int askPolkit(const HelperCaller& subject, const char* right, bool allowInteraction, bool* reached,
                            std::string* why);

// Drops the authorization of `right` that polkit keeps for this process's login session
// after an authentication. False (reason in *why) where polkit does not let this process
// do so: it revokes only for a session the caller belongs to.
bool revokeKeptPolkitAuthorization(const char* right, std::string* why);

// A process's start time in clock ticks since boot (field 22 of /proc/PID/stat); 0 when
// unknown.
unsigned long long processStartTime(pid_t pid);

}  // namespace ha
