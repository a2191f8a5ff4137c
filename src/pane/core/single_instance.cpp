#include "pane/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/console_log.h"

namespace ha {

namespace {

bool socketAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Tells the program that listens at `path` to show its window.
void askToShow(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, &address)) return;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    logError("The settings window that runs could not be asked to show itself: %s", std::strerror(errno));
    return;
  }
  const char request[] = "show\n";
  // The first program may take the connection and close it before this arrives: no SIGPIPE.
  (void)!send(fd.get(), request, sizeof request - 1, MSG_NOSIGNAL);
}

}  // namespace

SingleInstance SingleInstance::claim(const std::string& folder, const std::string& name) {
  SingleInstance instance;
  struct stat st;
  // Only a private folder of our own: nobody else can then take or fake the names.
  if (folder.empty() || folder[0] != '/' || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return instance;
  const std::string lockPath = folder + "/" + name + ".lock";
  const std::string socketPath = folder + "/" + name + ".socket";
  instance.lock_ = UniqueFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (instance.lock_.get() < 0) return instance;
  if (flock(instance.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return instance;
    askToShow(socketPath);
    instance.role_ = Role::Secondary;
    return instance;
  }
  // Ours now: a socket left by a program that ended is replaced.
  sockaddr_un address;
  if (!socketAddress(socketPath, &address)) return instance;
  unlink(socketPath.c_str());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 4) != 0)
    return instance;
  instance.listener_ = std::move(listener);
  instance.role_ = Role::Primary;
  return instance;
}

bool SingleInstance::acceptRequest() {
  UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.get() < 0) return false;
  ucred credentials;
  socklen_t size = sizeof credentials;
  return getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == getuid();
}

}  // namespace ha
