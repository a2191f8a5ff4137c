/*
 * Mounts server volumes by running the system's mount helpers, and unmounts volumes through the
 * store. A mount parses the URL, writes the credentials file if one is needed, creates the mount
 * folder, starts the helper and waits for it under a time limit. Success is reported only once the
 * folder really is a mount point. Each failure after the folder was created passes through
 * abandonMountFolder, and the credentials file lives until the mount call returns.
 */
#include "filemanager/ops/server_mounts.h"

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/atomic_file_writer.h"
#include "base/errors.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/ops/observers.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

// The scheme is in lower case; user, password and share are percent-decoded, while host and port
// stay as written. An empty port means that none was given.
struct ServerURL {
  std::string scheme, user, password, host, port, share;  // share: "/export/x" or "/share"
};

std::string urlPercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits are checked first because std::stoi throws on text like "zz" and accepts a sign.
    // A "%" without two hex digits after it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Text that goes to a helper's command line must not read as an option or split a word.
bool helperPlainWord(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  // The cast matters for UTF-8 names: with a signed char their bytes are negative and would
  // compare as below the blank.
  for (char c : s)
    if (uint8_t(c) <= ' ' || c == ',' || c == '\\') return false;
  return true;
}

std::optional<ServerURL> parseServerURL(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  ServerURL u;
  for (char c : url.substr(0, colon)) u.scheme += char(std::tolower(uint8_t(c)));
  std::string rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.share = slash == std::string::npos ? "" : urlPercentDecoded(rest.substr(slash));
  // The last "@" separates, so a password written with an unescaped "@" stays whole: "u:p@ss@host"
  // gives "p@ss" and "host".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t c = info.find(':');
    u.user = urlPercentDecoded(info.substr(0, c));
    if (c != std::string::npos) u.password = urlPercentDecoded(info.substr(c + 1));
  }
  // A "]" marks an IPv6 literal, whose own colons must not be taken for the one before a port;
  // such an authority is kept whole as the host.
  if (const size_t c = authority.rfind(':'); c != std::string::npos && authority.find(']') == std::string::npos) {
    u.port = authority.substr(c + 1);
    authority = authority.substr(0, c);
  }
  u.host = authority;
  while (u.share.size() > 1 && u.share.back() == '/') u.share.pop_back();
  // Refuses a URL without a share too: a missing path gives an empty share and a bare "/" a share
  // of length 1.
  if (!helperPlainWord(u.host) || u.share.size() < 2 || !helperPlainWord(u.share)) return std::nullopt;
  // The share is decoded by now, so "/a/%2e%2e/b" is refused just as "/a/../b" is.
  if (u.share.find("/../") != std::string::npos || u.share.ends_with("/..")) return std::nullopt;
  // The port is appended to the helper's option list, where other text could add options of its
  // own.
  for (char c : u.port)
    if (!std::isdigit(uint8_t(c))) return std::nullopt;
  return u;
}

// The length 3 is needed because the literal would otherwise end at its NUL. The credentials file
// holds one setting per line, so a line break in a name or password would start another setting.
bool holdsLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

// A new folder for the mount under the volumes root, named after the share's last
// component ("share", "share 1", ...).
std::optional<std::string> newMountFolder(macfs::Store& store, const ServerURL& u) {
  std::string name = u.share.substr(u.share.rfind('/') + 1);
  // A share ending in "/." would otherwise name the volumes root itself.
  if (name.empty() || name == "." || name == "..") name = u.host;
  const std::string root = SystemPaths::get(SystemPath::VolumesRoot);
  for (int n = 0; n < 1000; ++n) {
    std::string path = root + "/" + name + (n ? " " + std::to_string(n) : "");
    // Creating the folder is also the test for a free name. Only "already exists" moves on to the
    // next number, up to "share 999"; another error ends the search.
    auto made = store.createDirectory(path, 0755);
    if (made) return path;
    if (made.error() != kDarwinEEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The credentials file of mount.cifs: only root can read it; removed with this object.
class CredentialsFile {
 public:
  explicit CredentialsFile(macfs::Store& store) : store_(store) {}
  // Call it once per object: a second call would replace path_, and the first file would then not
  // be removed.
  bool write(const std::string& user, const std::string& password) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = SystemPaths::get(SystemPath::TemporaryItemsDir);
    (void)store_.createDirectory(folder, 0700);
    // The process ID keeps two running agents apart, the counter two mounts within one agent.
    path_ = folder + "/mount-credentials-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::string text = "username=" + user + "\n";
    if (!password.empty()) text += "password=" + password + "\n";
    AtomicWriteOptions options;
    options.mode = 0600;
    const bool ok = writeFileAtomically(path_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, options);
    std::fill(text.begin(), text.end(), '\0');
    // An empty path_ tells the destructor that there is no file to remove.
    if (!ok) path_.clear();
    return ok;
  }
  const std::string& path() const { return path_; }
  ~CredentialsFile() {
    if (!path_.empty()) (void)store_.removeItem(path_);
  }

 private:
  macfs::Store& store_;
  std::string path_;
};

// Waits for the helper; kills its whole session once the time is up. Its exit status, or
// none when it was killed.
std::optional<int> waitForHelper(pid_t pid, const ServerMountTiming& timing) {
  // The helper is polled before the clock is checked, so one that has ended by the deadline still
  // gives its status. The limit can be overrun by about one poll interval.
  const double start = timing.now();
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (timing.now() - start >= timing.limit) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // SIGKILL has been sent, so this wait is for the end of the helper itself. It also reaps the
      // process, and the caller cleans up the folder only afterwards.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

// A mounted volume has another device number than the folder holding it. The comparison is valid
// only for folders directly under the volumes root; a status that can't be read counts as not
// mounted.
bool isMountPoint(macfs::Store& store, const std::string& folder) {
  auto here = store.itemStatus(folder);
  auto parent = store.itemStatus(SystemPaths::get(SystemPath::VolumesRoot));
  return here && parent && here->device != parent->device;
}

// Leaves nothing behind: a mount the helper made before it was stopped is unmounted, and
// the folder is removed when it is empty.
void abandonMountFolder(macfs::Store& store, const std::string& folder) {
  // If the unmount fails, the folder still shows the server's contents, so the function stops
  // before counting or removing anything.
  if (isMountPoint(store, folder) && !store.unmountVolume(folder)) return;
  if (auto n = store.entryCount(folder); n && *n == 0) (void)store.removeItem(folder);
}

// Gives the result and the last error the same code; the code is copied before r is moved from.
Outcome<ServerMountResult> serverMountFinished(ServerMountResult r) {
  const int32_t code = r.code;
  return {std::move(r), LastError::code(code)};
}

}  // namespace

AuditArg auditResult(const ServerMountResult& r) {
  return AuditArg::plain(std::to_string(r.code) + " volume " + std::to_string(r.volume));
}

std::string redactedURL(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return url;
  const size_t end = url.find('/', colon + 3);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  // A password given unescaped may hold "/" and "@" itself: once a ":" stands before the
  // last "@", everything up to that "@" counts as user information (a port before an "@"
  // in the path hides a little too much, never too little).
  if (const size_t last = url.rfind('@'); last != std::string::npos && url.find(':', colon + 3) < last) at = last;
  if (at == std::string::npos || at < colon + 3) return url;
  return url.substr(0, colon + 3) + url.substr(at + 1);
}

Outcome<ServerMountResult> mountVolumeWithURL(VLFileManager&, macfs::Store& store, const std::optional<std::string>& url,
                                              const std::optional<std::string>& userName,
                                              const std::optional<std::string>& password,
                                              const ServerMountTiming& timing) {
  if (!url) return serverMountFinished({kParamErr});
  auto u = parseServerURL(*url);
  if (!u) return serverMountFinished({kParamErr});
  const bool smb = u->scheme == "smb" || u->scheme == "cifs";
  if (!smb && u->scheme != "nfs") return serverMountFinished({kDarwinENOTSUP});
  // Credentials passed by the caller take precedence over those in the URL, each one on its own.
  const std::string user = userName ? *userName : u->user;
  const std::string secret = password ? *password : u->password;
  if (holdsLineBreakOrNul(user) || holdsLineBreakOrNul(secret)) return serverMountFinished({kParamErr});

  // Declared at function level so that the file outlasts the helper that reads it and is removed
  // on each way out.
  CredentialsFile credentials(store);
  std::vector<std::string> argv;
  if (smb) {
    std::string options = "noperm";
    if (!user.empty() || !secret.empty()) {
      if (!credentials.write(user.empty() ? "guest" : user, secret)) return serverMountFinished({kIOErr});
      options = "credentials=" + credentials.path();
    } else {
      options = "guest";
    }
    if (!u->port.empty()) options += ",port=" + u->port;
    argv = {SystemPaths::get(SystemPath::MountCifsHelper), "//" + u->host + u->share, "", "-o", options};
  } else {
    argv = {SystemPaths::get(SystemPath::MountNfsHelper), u->host + ":" + u->share, ""};
    if (!u->port.empty()) argv.insert(argv.end(), {"-o", "port=" + u->port});
  }
  // Made only after the checks and the credentials file, so those failures leave no folder behind.
  // Both argument lists keep index 2 free for its path.
  auto folder = newMountFolder(store, *u);
  if (!folder) return serverMountFinished({kIOErr});
  argv[2] = *folder;

  SpawnOptions options;
  options.newSession = true;  // so that a stopped helper takes what it started with it
  auto pid = spawnProcess(argv, options);
  if (!pid) {
    abandonMountFolder(store, *folder);
    return serverMountFinished({kIOErr});
  }
  auto status = waitForHelper(*pid, timing);
  if (!status) {
    abandonMountFolder(store, *folder);
    return serverMountFinished({kUserCanceledErr});
  }
  // An exit status of 0 is not enough: without a mount, the folder's device would be that of the
  // local disk, and its volume number would be returned as the new one.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !isMountPoint(store, *folder)) {
    abandonMountFolder(store, *folder);
    return serverMountFinished({kIOErr});
  }
  auto mounted = store.itemStatus(*folder);
  return serverMountFinished({0, macfs::volumeRefNum(mounted->device), *folder});
}

Outcome<int32_t> unmountVolumeAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path,
                                     bool) {
  if (!path) return {kParamErr, LastError::code(kParamErr)};
  (void)removeFileSystemObserverRootedByPath(fm, store, path);
  // The unmount alone decides the code; the outcome of removing the observers is discarded.
  auto done = store.unmountVolume(*path);
  const int32_t code = done ? 0 : done.error();
  return {code, LastError::code(code)};
}

Outcome<bool> noteFileSystemChanged(VLFileManager&, macfs::Store&, const std::optional<std::string>&) {
  return {true, LastError::code(0)};
}

}  // namespace ha::ops
