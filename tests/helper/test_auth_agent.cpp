// A polkit authentication agent for tests, on the system bus as root: registers for one
// process and answers every authentication for it as told, without asking anyone.
//   halvoagent-test-auth-agent cancel|authenticate PID READY-FILE [COUNT-FILE]
// Creates READY-FILE once registered; ends on SIGTERM. With COUNT-FILE, appends one line
// there for each authentication it is asked for.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Exports an agent object on the system bus, registers it with polkit for one process, then serves
// incoming calls from a single loop. main sets gAuthenticate and gCountFile before registering,
// and beginAuthentication reads them on each request. The object must be exported before the
// registration, because polkit may call it as soon as that succeeds. The ready file is written
// last, so whoever waits for it finds the agent in place.
constexpr const char* kAgentPath = "/com/velltechnologies/HalvoAgent/TestAgent";
bool gAuthenticate = false;
const char* gCountFile = nullptr;

// Field 22 of /proc/PID/stat is the start time in clock ticks since boot. The command name in
// field 2 may itself hold spaces or parentheses, so the text is cut after the last ')' and
// counting resumes at field 3. An unreadable file gives 0.
unsigned long long startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n)
    if (n == 22) return std::stoull(field);
  return 0;
}

// Reads the arguments up to the cookie and leaves the list of identities unread. The strings point
// into the message and live as long as it does.
int beginAuthentication(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *action, *message, *icon, *cookie;
  int r = sd_bus_message_read(m, "sss", &action, &message, &icon);
  if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
  if (r >= 0) r = sd_bus_message_read(m, "s", &cookie);
  if (r < 0) return r;
  if (gCountFile) std::ofstream(gCountFile, std::ios::app) << "asked\n";
  if (!gAuthenticate)
    return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed by the test");
  sd_bus* bus = sd_bus_message_get_bus(m);
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", "AuthenticationAgentResponse2");
  // The cookie ties this answer to the pending request. The casts matter because the variadic call
  // reads exactly 32 bits for each "u".
  if (r >= 0) r = sd_bus_message_append(call, "us", uint32_t(getuid()), cookie);
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sa{sv}");
  // The 1 is the number of dictionary entries that follow; the identity answered for is uid 0,
  // whatever identities the request offered.
  if (r >= 0) r = sd_bus_message_append(call, "sa{sv}", "unix-user", 1, "uid", "u", uint32_t(0));
  if (r >= 0) r = sd_bus_message_close_container(call);
  // The answer must reach polkit before the method returns, since the reply to BeginAuthentication
  // tells it that the dialogue is over.
  if (r >= 0) r = sd_bus_call(bus, call, 0, error, nullptr);
  sd_bus_message_unref(call);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

// Requests are answered inside beginAuthentication itself, so there is no open dialogue to stop
// here.
int cancelAuthentication(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// sd-bus turns away callers without privileges on the system bus unless a method is marked
// unprivileged, and polkitd commonly runs as its own user.
const sd_bus_vtable kAgentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", beginAuthentication, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelAuthentication", "s", "", cancelAuthentication, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5) gCountFile = argv[4];
  // Any word other than "authenticate" selects cancelling.
  gAuthenticate = std::strcmp(argv[1], "authenticate") == 0;
  pid_t pid = pid_t(std::atoi(argv[2]));
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, kAgentPath, "org.freedesktop.PolicyKit1.AuthenticationAgent",
                               kAgentVtable, nullptr) < 0)
    return 1;
  sd_bus_message* call = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1",
                                         "/org/freedesktop/PolicyKit1/Authority",
                                         "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent");
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sa{sv}");
  // The pid and start time together name the process, so a later one that reuses the pid does not
  // match.
  if (r >= 0)
    r = sd_bus_message_append(call, "sa{sv}", "unix-process", 2, "pid", "u", uint32_t(pid), "start-time", "t",
                              uint64_t(startTime(pid)));
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "ss", "C", kAgentPath);
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, nullptr);
  if (r < 0) {
    std::fprintf(stderr, "cannot register: %s\n", error.message ? error.message : std::strerror(-r));
    return 1;
  }
  std::ofstream(argv[3]) << "ready\n";
  // sd_bus_process returns a positive number while it makes progress, so the loop waits only once
  // the queue is drained.
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0) sd_bus_wait(bus, uint64_t(-1));
  }
}
