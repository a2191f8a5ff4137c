/*
 * Gives tests a private view of the system folders to install tools in, then runs those tools over
 * a socket. Building a HelperSandbox moves the process into its own mount namespace and lays the
 * overlays; install() then writes into their upper layers. exchangeWithTool() chains startTool(),
 * the request and reply, and waitTool().
 */
#include "support/helper_sandbox.h"
#include "support/private_mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "helper/dictionary_io.h"
#include "helper/helper_tool.h"
#include "helper/unix_io.h"

namespace ha::test {

namespace fs = std::filesystem;

HelperSandbox::HelperSandbox() {
  if (error_ = enterPrivateMountNamespace(); !error_.empty()) return;
  for (const char* dir : {"/etc", "/usr", "/var", "/run", "/home", "/root"}) {
    // Skipping the slash matters: "/etc" + 1 is "etc", giving a folder inside the scratch one,
    // whereas appending the absolute "/etc" would discard the scratch path.
    fs::path layers = scratch_.path() / (dir + 1);
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    std::string options = std::string("lowerdir=") + dir + ",upperdir=" + (layers / "upper").string() +
                          ",workdir=" + (layers / "work").string();
    if (mount("overlay", dir, "overlay", 0, options.c_str()) != 0) {
      error_ = std::string("overlay on ") + dir + ": " + strerror(errno);
      return;
    }
    // Noted one by one, so that the destructor also undoes a setup that stopped halfway.
    mounted_.push_back(dir);
  }
  ready_ = true;
}

HelperSandbox::~HelperSandbox() {
  // The scratch folder is a member and is destroyed after this body, so the overlays are detached
  // before their layers go.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

bool HelperSandbox::install(const std::string& from, const std::string& to, uid_t owner, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // copy_file without an overwrite option fails when the target exists, so an earlier install is
  // removed first.
  fs::remove(to, ec);
  if (!fs::copy_file(from, to, ec)) return false;
  // The order matters: chown can clear the setuid bit, so the mode is set last.
  return chown(to.c_str(), owner, owner) == 0 && chmod(to.c_str(), mode) == 0;
}

ToolProcess startTool(const ToolStart& start) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  std::vector<std::string> argv;
  if (start.asUser) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kSandboxUser), "--regid=" + std::to_string(kSandboxUser),
            "--clear-groups"};
  }
  argv.insert(argv.end(), start.argv.begin(), start.argv.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off the copies, so descriptors 0 and 1 survive the exec while the
    // original socket ends close.
    dup2(ends[1], 0);
    dup2(ends[1], 1);
    if (start.inChild) start.inChild();
    execv(args[0], args.data());
    // Reached only if exec failed. _exit skips the exit handlers and buffered output inherited
    // from the test.
    _exit(127);
  }
  // With the child's end still open here, reading the reply would not see end of file when the
  // tool exits.
  close(ends[1]);
  ToolProcess p;
  p.pid = pid;
  p.socket.reset(ends[0]);
  return p;
}

int waitTool(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A tool killed by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolExchange exchangeWithTool(const ToolStart& start, const Value& request) {
  ToolExchange result;
  ToolProcess p = startTool(start);
  char prefix[kHelperAuthorizationPrefixBytes] = {};
  MoreUNIXWrite(p.socket.get(), prefix, sizeof prefix);
  WriteDictionaryToDescriptor(request, p.socket.get());
  // Ends the tool's input while the other direction stays open for its reply.
  shutdown(p.socket.get(), SHUT_WR);
  result.readError = CopyDictionaryTranslatingDescriptors(p.socket.get(), &result.reply);
  // Closed before waiting, so a tool still reading or writing the socket is not left blocked on
  // us.
  p.socket.reset();
  result.exitStatus = waitTool(p.pid);
  return result;
}

std::vector<pid_t> processesRunning(const std::string& program) {
  const std::filesystem::path ownNamespace = std::filesystem::read_symlink("/proc/self/ns/mnt");
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // Other sandboxes (tests running side by side) install the same paths: only this
    // sandbox's mount namespace counts.
    if (std::filesystem::read_symlink(entry.path() / "ns" / "mnt", ec) != ownNamespace) continue;
    // A process that has ended meanwhile yields an empty path and is passed over, as is one whose
    // executable was deleted, because the kernel then adds a suffix to the link.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace ha::test
