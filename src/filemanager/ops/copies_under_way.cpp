#include "filemanager/ops/copies_under_way.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
constexpr size_t kNoteReadStep = 64 * 1024;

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

// A new note file, the folder made only when the note cannot be: one call less a note.
UniqueFd createNote(const std::string& note, int extraFlags = 0) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags;
  UniqueFd fd(::open(note.c_str(), flags, 0600));
  if (!fd && errno == ENOENT) {
    if (::mkdir(copiesUnderWayFolder().c_str(), 0700) != 0 && errno != EEXIST) return fd;
    fd = UniqueFd(::open(note.c_str(), flags, 0600));
  }
  return fd;
}

bool writeText(int fd, const std::string& text) {
  return writeAll(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool writeNote(const std::string& note, const std::string& temporaryPath) {
  UniqueFd fd = createNote(note);
  if (!fd) return false;
  if (writeText(fd.get(), temporaryPath)) return true;
  ::unlink(note.c_str());
  return false;
}

// A note names one path (its whole text), or, when it begins with a NUL, the paths of a
// batch, each ended by a NUL. A path cut short by the end of the process, without its NUL,
// is not counted: its item was never made.
std::vector<std::string> pathsInNote(const std::string& text) {
  if (text.empty() || text.front() != '\0') return {text};
  std::vector<std::string> paths;
  for (size_t at = 1, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    if (end > at) paths.push_back(text.substr(at, end - at));
  return paths;
}

std::optional<std::string> readNote(int folder, const char* name) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  for (;;) {
    const size_t have = text.size();
    text.resize(have + kNoteReadStep);
    const ssize_t n = ::read(fd.get(), text.data() + have, kNoteReadStep);
    text.resize(have + size_t(std::max<ssize_t>(n, 0)));
    if (n == 0) return text;
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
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

CopyNoteBatch::~CopyNoteBatch() {
  if (note_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(note_.c_str());
}

bool CopyNoteBatch::add(const std::string& temporaryPath) {
  std::string entry = temporaryPath + '\0';
  if (note_.empty()) {
    std::string note = newNotePath();
    UniqueFd fd = createNote(note, O_APPEND);
    if (!fd) return false;
    note_ = std::move(note);
    fd_ = fd.release();
  }
  if (fd_ < 0) return false;
  if (written_ == 0) entry.insert(entry.begin(), '\0');  // the mark of a batch's note
  if (writeText(fd_, entry)) {
    lastEntry_ = written_;
    written_ += entry.size();
    return true;
  }
  // A path written in part would run into the next one: it is cut off, or the batch
  // notes nothing more.
  if (::ftruncate(fd_, off_t(written_)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return false;
}

void CopyNoteBatch::withdrawLast() {
  if (fd_ < 0 || lastEntry_ == written_) return;
  // An entry that cannot be cut off stays: the next start finds nothing of ours there, or
  // what is there now under a hidden temporary name.
  if (::ftruncate(fd_, off_t(lastEntry_)) == 0) written_ = lastEntry_;
}

CopyUnderWay::CopyUnderWay(const std::string& temporaryPath, CopyNoteBatch* batch) {
  if (batch) {
    // A batch that cannot note the item keeps no notes, as a single note could not either.
    if (batch->add(temporaryPath)) batch_ = batch;
    return;
  }
  std::string note = newNotePath();
  if (writeNote(note, temporaryPath)) note_ = std::move(note);
}

CopyUnderWay::~CopyUnderWay() { finish(); }

CopyUnderWay::CopyUnderWay(CopyUnderWay&& other) noexcept
    : note_(std::move(other.note_)), batch_(std::exchange(other.batch_, nullptr)) {
  other.note_.clear();
}

CopyUnderWay& CopyUnderWay::operator=(CopyUnderWay&& other) noexcept {
  if (this != &other) {
    finish();
    note_ = std::move(other.note_);
    other.note_.clear();
    batch_ = std::exchange(other.batch_, nullptr);
  }
  return *this;
}

void CopyUnderWay::finish() {
  if (note_.empty()) return;
  ::unlink(note_.c_str());
  note_.clear();
}

void CopyUnderWay::withdraw() {
  if (batch_) std::exchange(batch_, nullptr)->withdrawLast();
  finish();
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
    if (auto text = readNote(folder.get(), name.c_str()))
      for (const auto& path : pathsInNote(*text)) removeLeftover(fm, store, path);
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace ha::ops
