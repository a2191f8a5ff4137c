// A helper tool for tests: the framework's start-up and dispatch with a command procedure
// that echoes, reports the process state it runs in, returns descriptors or dies, as the
// request's "action" says.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "helper/dictionary_io.h"
#include "helper/helper_tool.h"

// Passes perform to the framework's runHelperTool, which is given the command line too. perform
// chooses a branch by the request's "action" and builds the reply dictionary, with processState
// gathering its parts from openDescriptors, statusField and limits. main must store argv in gArgv
// before the framework starts, as processState reads it from there.
extern char** environ;

namespace {

char** gArgv;

// Listing the directory opens a descriptor of its own, which is left out so that the result shows
// what the process held before.
ha::Value openDescriptors() {
  ha::Value fds = ha::Value::array();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != own) fds.push(ha::Value(int32_t(fd)));
  }
  closedir(dir);
  return fds;
}

// The colon is part of the match, so a name that merely begins another field's name does not hit
// it. For "Umask:\t0022" the search for the value starts at index 6, after the colon, and gives
// "0022". A field that is not found gives an empty string.
std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

// Each entry is a [soft, hard] pair, kept unsigned so that RLIM_INFINITY does not turn negative.
ha::Value limits() {
  ha::Value all = ha::Value::dictionary();
  for (auto [name, resource] : {std::pair{"cpu", RLIMIT_CPU},
                                {"fsize", RLIMIT_FSIZE},
                                {"data", RLIMIT_DATA},
                                {"stack", RLIMIT_STACK},
                                {"core", RLIMIT_CORE},
                                {"rss", RLIMIT_RSS},
                                {"memlock", RLIMIT_MEMLOCK},
                                {"nproc", RLIMIT_NPROC},
                                {"nofile", RLIMIT_NOFILE}}) {
    rlimit r;
    getrlimit(resource, &r);
    ha::Value pair = ha::Value::array();
    pair.push(ha::Value(uint64_t(r.rlim_cur)));
    pair.push(ha::Value(uint64_t(r.rlim_max)));
    all.set(name, pair);
  }
  return all;
}

ha::Value processState() {
  ha::Value state = ha::Value::dictionary();
  state.set("argv0", ha::Value(std::string(gArgv[0])));
  state.set("fds", openDescriptors());
  int variables = 0;
  // environ itself may be null after clearenv, hence the test of e before *e.
  for (char** e = environ; e && *e; ++e) ++variables;
  state.set("environment", ha::Value(int32_t(variables)));
  // Taken from /proc because umask() can report the mask only by replacing it.
  state.set("umask", ha::Value(statusField("Umask")));
  state.set("sigign", ha::Value(statusField("SigIgn")));
  state.set("sigblk", ha::Value(statusField("SigBlk")));
  char cwd[4096];
  state.set("cwd", ha::Value(std::string(getcwd(cwd, sizeof cwd) ? cwd : "")));
  itimerval timer;
  getitimer(ITIMER_REAL, &timer);
  // A zero it_value means that the timer is disarmed.
  state.set("timer", ha::Value::boolean(timer.it_value.tv_sec || timer.it_value.tv_usec));
  state.set("limits", limits());
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  // Real, effective and saved, in that order; the saved one shows whether an earlier identity
  // could still be taken back.
  state.set("uids", ha::Value(std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s)));
  return state;
}

// Two pipes whose read ends go back in the reply, each holding a line written here.
ha::Value pipeEnds() {
  ha::Value fds = ha::Value::array();
  for (const char* text : {"first", "second"}) {
    int ends[2];
    if (pipe(ends) != 0) break;
    (void)!write(ends[1], text, strlen(text));
    // With the write end closed, a reader gets the text and then end of file instead of blocking.
    // The read end stays open here because its number goes into the reply.
    close(ends[1]);
    fds.push(ha::Value(int32_t(ends[0])));
  }
  return fds;
}

int perform(const ha::HelperAuthorization&, const ha::Value& request, std::optional<ha::Value>& reply) {
  const ha::Value* action = request.find("action");
  std::string what = action ? action->stringValue() : "";
  // Set before the branches, so even an unknown action leaves an empty dictionary rather than no
  // reply.
  reply = ha::Value::dictionary();
  if (what == "echo") {
    reply->set("echo", request);
  } else if (what == "count") {
    // Returns just the size, so a large request can be checked with a small reply; a missing "pad"
    // counts as 0.
    const ha::Value* pad = request.find("pad");
    reply->set("bytes", ha::Value(int64_t(pad ? pad->stringValue().size() : 0)));
  } else if (what == "state") {
    reply->set("state", processState());
  } else if (what == "pipes") {
    reply->set(ha::kMoreSecDescriptorsKey, pipeEnds());
  } else if (what == "bad-fds") {
    reply->set(ha::kMoreSecDescriptorsKey, ha::Value("not a list"));
  } else if (what == "die") {
    // SIGKILL cannot be caught, so the process ends without returning a result from here.
    kill(getpid(), SIGKILL);
  } else {
    return 1000;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gArgv = argv;
  return ha::runHelperTool(argc, argv, perform);
}
