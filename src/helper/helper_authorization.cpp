/*
 * Establishes who started the helper and puts that identity to polkit. identifyHelperCaller fills
 * a HelperCaller from the socket's kernel credentials; checkHelperRight takes one, lets root
 * through, and otherwise raises the effective user, calls askPolkit and drops back. askPolkit and
 * revokeKeptPolkitAuthorization each open their own bus connection, which closes when they return.
 * The sd-bus steps chain on one result, r: once it is negative the steps after it are skipped, so
 * the first error is the one reported.
 */
#include "helper/helper_authorization.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/console_log.h"
#include "helper/helper_errors.h"
#include "helper/privileges.h"

namespace ha {

namespace {

bool refuseCaller(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// polkit's flag that lets it ask the user through an authentication agent.
constexpr uint32_t kAllowUserInteraction = 1;

// Sends what is still queued before closing; a plain unref could drop it.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Sets the address by hand, because the library's own system bus call would take it from the
// environment. `why` must not be null here, and is written only on failure.
BusPtr openSystemBus(std::string* why) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, kSystemBusAddress);
  // Makes the connection greet the bus daemon when it starts, which a connection to a message bus
  // needs before other calls.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    *why = std::string("no system bus: ") + strerror(-r);
    return nullptr;
  }
  return bus;
}

// The request: CheckAuthorization(subject, action, details, flags, cancellation id).
int appendCheckArguments(sd_bus_message* m, const HelperCaller& caller, const char* right, uint32_t flags) {
  int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
  // The start time goes with the pid so that a later process reusing the number is not taken for
  // the subject. The casts are needed: the arguments are variadic, and sd-bus reads 32 bits for
  // "u" and "i" but 64 for "t".
  if (r >= 0)
    r = sd_bus_message_append(m, "a{sv}", 3, "pid", "u", uint32_t(caller.pid), "start-time", "t",
                              uint64_t(processStartTime(caller.pid)), "uid", "i", int32_t(caller.uid));
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "s", right);
  if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 0);
  if (r >= 0) r = sd_bus_message_append(m, "us", flags, "");
  return r;
}

// Reads (bba{ss}): granted, and whether the details say the dialog was dismissed.
int readCheckResult(sd_bus_message* reply, bool* granted, bool* dismissed) {
  int isAuthorized = 0, isChallenge = 0;
  int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply, "bb", &isAuthorized, &isChallenge);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{ss}");
  // Reading an entry gives a positive result, and 0 at the end of the array, so a complete answer
  // leaves r at 0. *dismissed is only ever set to true here; the caller must start it at false.
  while (r >= 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(reply, "{ss}", &key, &value);
    if (r <= 0) break;
    if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") *dismissed = true;
  }
  *granted = isAuthorized != 0;
  return r;
}

}  // namespace

unsigned long long processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A command name may itself hold spaces and ")", so the last ")" is the one that ends it: in
  // "812 (a) b) S 1" the state is "S", while a cut at the first would take "b)" for it.
  size_t close = text.rfind(')');
  // A process that is gone gives an empty text, which ends here as 0.
  if (close == std::string::npos) return 0;
  // After the command's ")" come fields 3 (state) onwards; the start time is field 22.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Counting starts at 3 because the first word after the ")" is field 3. A line with fewer than
  // 22 fields falls through to 0.
  for (int n = 3; n <= 22 && fields >> field; ++n)
    if (n == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

bool identifyHelperCaller(const HelperAuthorization& auth, HelperCaller* caller, std::string* why) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // For a socket pair the kernel records these credentials when the pair is made, so they name its
  // maker, not whoever holds the other end now.
  if (auth.requestSocket < 0 || getsockopt(auth.requestSocket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return refuseCaller(why, "the request does not come over a socket");
  // If the starter has already exited, getppid names the process that adopted this one, and the
  // comparison fails.
  if (peer.pid != getppid()) return refuseCaller(why, "the request socket's peer did not start the tool");
  // A privileged copy (real user root, started by the unprivileged tool through the
  // privileged starter) serves the user its parent runs for.
  if (getuid() != 0 && peer.uid != getuid()) return refuseCaller(why, "the request socket's peer is another user");
  // *caller is written only once both checks have passed; after a refusal it keeps its old
  // content.
  caller->pid = peer.pid;
  caller->uid = peer.uid;
  return true;
}

int askPolkit(const HelperCaller& subject, const char* right, bool allowInteraction, bool* reached, std::string* why) {
  if (reached) *reached = false;
  std::string reason;
  // Both start false, so a bus that cannot be opened or a call that fails ends as -60005. Only
  // *reached tells that apart from a real refusal.
  bool granted = false, dismissed = false;
  BusPtr bus = openSystemBus(&reason);
  if (bus) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // Takes ownership before r is looked at, so a half-built request is freed on every path.
    MessagePtr request(m), reply;
    if (r >= 0) r = appendCheckArguments(m, subject, right, allowInteraction ? kAllowUserInteraction : 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    // The timeout is in microseconds: 300 seconds become 300,000,000. The library's default is far
    // shorter than a person may need to type a password.
    if (r >= 0) r = sd_bus_call(bus.get(), m, uint64_t(kAuthorizationTimeoutSeconds) * 1000000, &error, &answer);
    reply.reset(answer);
    // error.message is null when the failure arose before polkit or the bus could reply, for
    // example while appending arguments; the errno text then stands in.
    if (r < 0)
      reason = std::string("polkit did not answer: ") + (error.message ? error.message : strerror(-r));
    else if (readCheckResult(answer, &granted, &dismissed) < 0)
      reason = "polkit's answer cannot be read";
    else if (reached)
      *reached = true;
    sd_bus_error_free(&error);
  }
  if (why) *why = std::move(reason);
  if (granted) return 0;
  return dismissed ? kHelperAuthorizationCanceled : kHelperAuthorizationDenied;
}

int checkHelperRight(const HelperCaller& caller, const char* right) {
  if (caller.uid == 0) return 0;
  // The bus accepts the question from root: polkit answers questions about other
  // processes only to privileged callers.
  if (MoreSecSetPrivilegedEUID() != 0) {
    logError("Helper tool: cannot become root to ask polkit");
    return kHelperAuthorizationDenied;
  }
  std::string why;
  int result = askPolkit(caller, right, true, nullptr, &why);
  // The process ends if root cannot be given up, since returning would run the rest of the tool
  // with root's effective user. kHelperToolExitStatus1 maps to exit status 1.
  if (MoreSecTemporarilySetNonPrivilegedEUID() != 0) _exit(MoreSecErrorToHelperToolResult(kHelperToolExitStatus1));
  // A dismissed dialog returns its own code and is not logged.
  if (result == kHelperAuthorizationDenied)
    logError("Helper tool: %s not granted to user %u (process %d)%s%s", right, unsigned(caller.uid), int(caller.pid),
             why.empty() ? "" : ": ", why.c_str());
  return result;
}

// Works in two rounds: it lists the temporary authorizations of this login session, then revokes
// by id those whose action equals `right`. `why` must not be null.
bool revokeKeptPolkitAuthorization(const char* right, std::string* why) {
  char* rawSession = nullptr;
  // Pid 0 means the calling process. The string returned is allocated for the caller, hence the
  // copy and the free.
  if (sd_pid_get_session(0, &rawSession) < 0 || !rawSession) {
    *why = "this process belongs to no login session";
    return false;
  }
  std::string session(rawSession);
  free(rawSession);
  BusPtr bus = openSystemBus(why);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.PolicyKit1.Authority", "EnumerateTemporaryAuthorizations", &error, &answer,
                             "(sa{sv})", "unix-session", 1, "session-id", "s", session.c_str());
  MessagePtr reply(answer);
  std::vector<std::string> ids;
  if (r >= 0) r = sd_bus_message_enter_container(answer, 'a', "(ss(sa{sv})tt)");
  while (r > 0) {
    const char *id = nullptr, *action = nullptr;
    r = sd_bus_message_enter_container(answer, 'r', "ss(sa{sv})tt");
    if (r <= 0) break;
    r = sd_bus_message_read(answer, "ss", &id, &action);
    if (r >= 0 && std::string_view(action) == right) ids.emplace_back(id);
    // The rest of the struct must be consumed, because sd-bus refuses to leave a container that
    // still has unread members.
    if (r >= 0) r = sd_bus_message_skip(answer, "(sa{sv})tt");
    if (r >= 0) r = sd_bus_message_exit_container(answer);
  }
  // With no matching id nothing is called and the result is success. The first revocation that
  // fails stops the others, which also keeps `error` from being filled twice.
  for (const std::string& id : ids)
    if (r >= 0)
      r = sd_bus_call_method(bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.PolicyKit1.Authority", "RevokeTemporaryAuthorizationById", &error,
                             nullptr, "s", id.c_str());
  if (r < 0) *why = std::string("polkit refused: ") + (error.message ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  return r >= 0;
}

}  // namespace ha
