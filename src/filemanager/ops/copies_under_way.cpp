#include "filemanager/ops/copies_under_way.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/copy_into_place.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

constexpr const char* kNotesFolderName = "copies under way";
constexpr size_t kLongestNote = 64 * 1024;

std::atomic<uint64_t> gNextNote{1};
std::atomic<pid_t> gProcess{0};

// The process's id, asked once (not once a note); a forked child asks again.
pid_t processId() {
  static const bool reset = [] { return ::pthread_atfork(nullptr, nullptr, [] { gProcess = 0; }) == 0; }();
  pid_t pid = gProcess.load(std::memory_order_relaxed);
  if (pid == 0 || !reset) gProcess.store(pid = ::getpid(), std::memory_order_relaxed);
  return pid;
}

// A new note's path: the process and a counter, so notes of two runs never share a name.
std::string newNotePath() {
  return copiesUnderWayFolder() + "/" + std::to_string(processId()) + "-" + std::to_string(gNextNote++);
}

bool writeNote(const std::string& note, const std::string& temporaryPath) {
  constexpr int kNoteFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The folder is made only when the note cannot be: one call less for every copied file.
  UniqueFd fd(::open(note.c_str(), kNoteFlags, 0600));
  if (!fd && errno == ENOENT) {
    if (::mkdir(copiesUnderWayFolder().c_str(), 0700) != 0 && errno != EEXIST) return false;
    fd = UniqueFd(::open(note.c_str(), kNoteFlags, 0600));
  }
  if (!fd) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(temporaryPath.data());
  if (writeAll(fd.get(), std::span<const uint8_t>(bytes, temporaryPath.size()))) return true;
  ::unlink(note.c_str());
  return false;
}

std::optional<std::string> readNote(int folder, const char* name) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text(kLongestNote, '\0');
  size_t have = 0;
  for (ssize_t n; have < text.size() && (n = ::read(fd.get(), text.data() + have, text.size() - have)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += size_t(n);
  }
  text.resize(have);
  return text;
}

// Temporary items have hidden names; a note naming anything else was not written by us.
bool namesTemporaryItem(const std::string& path) {
  const std::string leaf = macfs::splitPath(path).leaf;
  return !path.empty() && path.front() == '/' && leaf.size() > 1 && leaf.front() == '.' && leaf != "..";
}

void removeLeftover(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  if (!namesTemporaryItem(path) || !store.itemStatus(path)) return;
  removeOwnCopy(fm, store, path);
  if (store.itemStatus(path)) logError("Could not remove the unfinished copy %s.", path.c_str());
  else logf("Removed the unfinished copy %s.", path.c_str());
}

}  // namespace

std::string copiesUnderWayFolder() { return SystemPaths::get(SystemPath::SupportDir) + "/" + kNotesFolderName; }

CopyUnderWay::CopyUnderWay(const std::string& temporaryPath) {
  std::string note = newNotePath();
  if (writeNote(note, temporaryPath)) note_ = std::move(note);
}

CopyUnderWay::~CopyUnderWay() { finish(); }

CopyUnderWay::CopyUnderWay(CopyUnderWay&& other) noexcept : note_(std::move(other.note_)) { other.note_.clear(); }

CopyUnderWay& CopyUnderWay::operator=(CopyUnderWay&& other) noexcept {
  if (this != &other) {
    finish();
    note_ = std::move(other.note_);
    other.note_.clear();
  }
  return *this;
}

void CopyUnderWay::finish() {
  if (note_.empty()) return;
  ::unlink(note_.c_str());
  note_.clear();
}

void removeLeftoverCopies(VLFileManager& fm, macfs::Store& store) {
  UniqueFd folder(::open(copiesUnderWayFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const auto& name : names) {
    if (auto path = readNote(folder.get(), name.c_str())) removeLeftover(fm, store, *path);
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace ha::ops
