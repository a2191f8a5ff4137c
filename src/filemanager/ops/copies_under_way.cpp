#include "filemanager/ops/copies_under_way.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"
#include "base/errors.h"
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

bool writeTextAt(int fd, uint64_t offset, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool writeNote(const std::string& note, const std::string& entry) {
  UniqueFd fd = createNote(note);
  if (!fd) return false;
  if (writeText(fd.get(), entry)) return true;
  ::unlink(note.c_str());
  return false;
}

// An entry names a temporary item either by its path (an older run's entries, and those
// noted by path), or, beginning with kIdentified, by the folder's volume, inode and path, the
// item's inode (0 until it is made) and its name:
//   "@" <volume> <folder inode> <item inode> <folder path> "/" <name>
// each number in 16 hexadecimal digits, so that the item's inode is written in place.
constexpr char kIdentified = '@';
constexpr size_t kNumberDigits = 16;
constexpr size_t kItemInodeAt = 1 + 2 * kNumberDigits;

std::string hexNumber(uint64_t n) {
  char text[kNumberDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return std::string(text, kNumberDigits);
}

std::optional<uint64_t> numberAt(const std::string& entry, size_t at) {
  uint64_t n = 0;
  for (size_t i = at; i < at + kNumberDigits; ++i) {
    const char c = entry[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    n = n << 4 | uint64_t(digit);
  }
  return n;
}

std::string identifiedEntry(const macfs::HeldFolder::Identity& folder, const std::string& name) {
  return kIdentified + hexNumber(folder.device) + hexNumber(folder.inode) + hexNumber(0) +
         macfs::joinPath(folder.path, name);
}

// What an entry tells of its item; no folder identity for an entry that is a bare path.
struct NotedItem {
  std::string folderPath;
  std::string name;
  std::optional<std::pair<uint64_t, uint64_t>> folder;  // volume and inode
  uint64_t inode = 0;                                   // 0: not told
};

std::optional<NotedItem> notedItem(const std::string& entry) {
  std::string path = entry;
  NotedItem item;
  if (!entry.empty() && entry.front() == kIdentified) {
    if (entry.size() < kItemInodeAt + kNumberDigits) return std::nullopt;
    auto device = numberAt(entry, 1), folder = numberAt(entry, 1 + kNumberDigits),
         inode = numberAt(entry, kItemInodeAt);
    if (!device || !folder || !inode) return std::nullopt;
    item.folder = {*device, *folder};
    item.inode = *inode;
    path = entry.substr(kItemInodeAt + kNumberDigits);
  }
  auto parts = macfs::splitPath(path);
  // Temporary items have hidden names; an entry naming anything else was not written by us.
  if (path.empty() || path.front() != '/' || parts.leaf.size() < 2 || parts.leaf.front() != '.' || parts.leaf == "..")
    return std::nullopt;
  item.folderPath = std::move(parts.parent);
  item.name = std::move(parts.leaf);
  return item;
}

// An entry names one item (a note's whole text), or, when the note begins with a NUL, the
// items of a batch, each entry ended by a NUL. An entry cut short by the end of the process,
// without its NUL, is not counted: its item was never made.
std::vector<std::string> entriesInNote(const std::string& text) {
  if (text.empty() || text.front() != '\0') return {text};
  std::vector<std::string> entries;
  for (size_t at = 1, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    if (end > at) entries.push_back(text.substr(at, end - at));
  return entries;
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

// Why the entry the note names is not removed; nothing when it is ours to remove (or gone).
std::optional<const char*> refusal(macfs::Store& store, const macfs::HeldFolder& folder, const NotedItem& item) {
  if (item.folder) {
    auto identity = folder.identity();
    if (!identity || identity->device != item.folder->first || identity->inode != item.folder->second)
      return "its folder is no longer the one it was made in";
  }
  auto status = store.itemStatus(folder.entryPath(item.name));
  if (!status) return std::nullopt;
  if (item.folder && item.inode) {
    if (status->inode != item.inode || status->device != item.folder->first) return "another item has its name";
    return std::nullopt;
  }
  // Not known to be ours: only a name goes, never a tree or a lock someone else could have put there.
  if (status->kind == macfs::ItemKind::Directory) return "a folder has its name";
  if (auto flags = store.flags(macfs::Item::atPath(folder.entryPath(item.name)), macfs::LinkMode::Link);
      !flags || (*flags & kImmutableAndAppendFlags))
    return "it is locked";
  return std::nullopt;
}

void removeLeftover(VLFileManager& fm, macfs::Store& store, const std::string& entry) {
  auto item = notedItem(entry);
  if (!item) return;
  const std::string shown = macfs::joinPath(item->folderPath, item->name);
  // Reached by the path noted with no link on the way: a folder swapped for a link leads nowhere.
  auto folder = store.holdFolderWithoutLinks(item->folderPath);
  if (!folder) {
    if (folder.error() != kDarwinENOENT) logError("Left the unfinished copy %s: its folder cannot be reached.", shown.c_str());
    return;
  }
  if (auto refused = refusal(store, **folder, *item)) {
    logError("Left the unfinished copy %s: %s.", shown.c_str(), *refused);
    return;
  }
  const std::string at = (*folder)->entryPath(item->name);
  if (!store.itemStatus(at)) return;
  removeOwnCopy(fm, store, at);
  if (store.itemStatus(at)) logError("Could not remove the unfinished copy %s.", shown.c_str());
  else logf("Removed the unfinished copy %s.", shown.c_str());
}

}  // namespace

std::string copiesUnderWayFolder() { return SystemPaths::get(SystemPath::SupportDir) + "/" + kNotesFolderName; }

CopyNoteBatch::~CopyNoteBatch() {
  if (note_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(note_.c_str());
}

std::optional<uint64_t> CopyNoteBatch::add(const std::string& entry) {
  std::string text = entry + '\0';
  if (note_.empty()) {
    std::string note = newNotePath();
    UniqueFd fd = createNote(note);
    if (!fd) return std::nullopt;
    note_ = std::move(note);
    fd_ = fd.release();
  }
  if (fd_ < 0) return std::nullopt;
  if (written_ == 0) text.insert(text.begin(), '\0');  // the mark of a batch's note
  // At its place, not appended: an entry withdrawn is written over, an inode written in place.
  if (writeTextAt(fd_, written_, text)) {
    lastEntry_ = written_;
    written_ += text.size();
    return written_ - entry.size() - 1;
  }
  // An entry written in part would run into the next one: it is cut off, or the batch
  // notes nothing more.
  if (::ftruncate(fd_, off_t(written_)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return std::nullopt;
}

void CopyNoteBatch::patch(uint64_t offset, const std::string& text) {
  if (fd_ >= 0 && offset + text.size() <= written_) (void)writeTextAt(fd_, offset, text);
}

void CopyNoteBatch::clear() {
  if (note_.empty() || (fd_ >= 0 && written_ == 0)) return;
  if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) {
    written_ = lastEntry_ = 0;
    return;
  }
  // A note that can no longer be written or emptied goes, and the next copy begins another.
  if (fd_ >= 0) ::close(fd_);
  ::unlink(note_.c_str());
  fd_ = -1;
  note_.clear();
  written_ = lastEntry_ = 0;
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

CopyUnderWay::CopyUnderWay(const macfs::HeldFolder& folder, const std::string& name, CopyNoteBatch* batch) {
  auto identity = folder.identity();
  if (!identity) {
    *this = CopyUnderWay(folder.entryPath(name), batch);
    return;
  }
  const std::string entry = identifiedEntry(*identity, name);
  if (batch) {
    if (auto at = batch->add(entry)) {
      batch_ = batch;
      inodeAt_ = *at + kItemInodeAt;
    }
    return;
  }
  std::string note = newNotePath();
  if (!writeNote(note, entry)) return;
  note_ = std::move(note);
  inodeAt_ = kItemInodeAt;
}

void CopyUnderWay::made(uint64_t inode) {
  if (!inodeAt_) return;
  if (batch_) return batch_->patch(inodeAt_, hexNumber(inode));
  if (note_.empty()) return;
  UniqueFd fd(::open(note_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) (void)writeTextAt(fd.get(), inodeAt_, hexNumber(inode));
}

CopyUnderWay::~CopyUnderWay() { finish(); }

CopyUnderWay::CopyUnderWay(CopyUnderWay&& other) noexcept
    : note_(std::move(other.note_)),
      batch_(std::exchange(other.batch_, nullptr)),
      inodeAt_(std::exchange(other.inodeAt_, 0)) {
  other.note_.clear();
}

CopyUnderWay& CopyUnderWay::operator=(CopyUnderWay&& other) noexcept {
  if (this != &other) {
    finish();
    note_ = std::move(other.note_);
    other.note_.clear();
    batch_ = std::exchange(other.batch_, nullptr);
    inodeAt_ = std::exchange(other.inodeAt_, 0);
  }
  return *this;
}

void CopyUnderWay::finish() {
  inodeAt_ = 0;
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
      for (const auto& entry : entriesInNote(*text)) removeLeftover(fm, store, entry);
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace ha::ops
