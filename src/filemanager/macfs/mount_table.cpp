#include "filemanager/macfs/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <unordered_map>

#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<MountEntry> parseLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  size_t dash = 0;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash < 6 || dash + 3 > f.size()) return std::nullopt;
  MountEntry e;
  unsigned major = 0, minor = 0;
  char colon = 0;
  std::istringstream dev(f[2]);
  if (!(dev >> major >> colon >> minor) || colon != ':') return std::nullopt;
  if (std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.mountID).ec != std::errc{}) return std::nullopt;
  e.device = uint64_t(major) << 32 | minor;
  e.root = unescape(f[3]);
  e.mountPoint = unescape(f[4]);
  e.mountOptions = f[5];
  e.fsType = f[dash + 1];
  e.source = unescape(f[dash + 2]);
  if (dash + 3 < f.size()) e.superOptions = f[dash + 3];
  return e;
}

}  // namespace

bool MountEntry::fileSystemReadOnly() const {
  std::istringstream options(superOptions);
  for (std::string option; std::getline(options, option, ',');)
    if (option == "ro") return true;
  return false;
}

MountTable MountTable::parse(std::string_view text) {
  MountTable t;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (auto e = parseLine(line)) t.entries_.push_back(std::move(*e));
  return t;
}

namespace {

// The whole text of mountinfo read from its start through `fd`.
std::string readFromStart(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// listmount() and statmount() (Linux 6.8), declared here as the kernel's ABI has them: the
// C library's headers may be older than the kernel.
#ifndef SYS_statmount
#define SYS_statmount 457
#endif
#ifndef SYS_listmount
#define SYS_listmount 458
#endif

struct MountIDRequest {
  uint32_t size = sizeof(MountIDRequest);
  uint32_t spare = 0;
  uint64_t mountID = 0;
  uint64_t param = 0;
};
static_assert(sizeof(MountIDRequest) == 24);

// The start of struct statmount, up to the 32-bit IDs.
struct StatMountHead {
  uint32_t size;
  uint32_t mountOptions;
  uint64_t mask;
  uint32_t deviceMajor, deviceMinor;
  uint64_t magic;
  uint32_t flags;
  uint32_t fsType;
  uint64_t mountID;
  uint64_t parentID;
  uint32_t oldMountID;
  uint32_t oldParentID;
};
constexpr uint64_t kListFromRoot = ~uint64_t(0);
constexpr uint64_t kStatSuperBlock = 0x1, kStatMount = 0x2;

// The unique IDs of the mounts of the calling process; empty where the kernel has no
// listmount() (or a sandbox forbids it).
std::vector<uint64_t> listMounts() {
  std::vector<uint64_t> ids;
  uint64_t batch[256];
  MountIDRequest request;
  request.mountID = kListFromRoot;
  for (;;) {
    const long n = ::syscall(SYS_listmount, &request, batch, std::size(batch), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ids.insert(ids.end(), batch, batch + n);
    if (size_t(n) < std::size(batch)) break;
    request.param = batch[n - 1];  // the next call lists the mounts after this one
  }
  return ids;
}

}  // namespace

void MountTable::addUniqueIDs() {
  std::unordered_map<int, MountEntry*> byID;
  for (auto& e : entries_) byID[e.mountID] = &e;
  for (uint64_t id : listMounts()) {
    alignas(8) char buffer[4096];  // room for the whole struct of newer kernels
    MountIDRequest request;
    request.mountID = id;
    request.param = kStatSuperBlock | kStatMount;
    if (::syscall(SYS_statmount, &request, buffer, sizeof buffer, 0) != 0) continue;  // gone meanwhile
    StatMountHead head;
    std::memcpy(&head, buffer, sizeof head);
    if ((head.mask & (kStatSuperBlock | kStatMount)) != (kStatSuperBlock | kStatMount)) continue;
    // The table was read first: an entry whose ID went to another device's mount since
    // keeps no unique ID (and so is never taken for an earlier mount).
    auto it = byID.find(int(head.oldMountID));
    if (it != byID.end() && it->second->device == (uint64_t(head.deviceMajor) << 32 | head.deviceMinor))
      it->second->uniqueID = head.mountID;
  }
}

MountTable MountTable::current() { return *shared(); }

std::shared_ptr<const MountTable> MountTable::shared() {
  // Never destroyed: threads that outlive main (change journals) still ask at exit.
  struct Watch {
    std::mutex mutex;
    UniqueFd watched;
    std::shared_ptr<const MountTable> table;
  };
  static Watch* const w = new Watch;
  std::lock_guard lock(w->mutex);
  if (!w->watched) w->watched = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!w->watched) return std::make_shared<const MountTable>();
  // The poll comes before the read: a change after it is told by the next poll.
  struct pollfd p {w->watched.get(), POLLPRI, 0};
  const bool changed = ::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL));
  if (!w->table || changed) {
    MountTable table = parse(readFromStart(w->watched.get()));
    table.addUniqueIDs();
    w->table = std::make_shared<const MountTable>(std::move(table));
  }
  return w->table;
}

const MountEntry* MountTable::byMountID(int id) const {
  for (const auto& e : entries_)
    if (e.mountID == id) return &e;
  return nullptr;
}

const MountEntry* MountTable::forVolume(uint64_t device) const {
  const MountEntry* best = nullptr;
  for (const auto& e : entries_) {
    if (e.device != device) continue;
    if (!best) {
      best = &e;
      continue;
    }
    bool whole = e.root == "/", bestWhole = best->root == "/";
    if ((whole && !bestWhole) || (whole == bestWhole && e.mountPoint.size() < best->mountPoint.size())) best = &e;
  }
  return best;
}

int16_t volumeRefNum(uint64_t device) {
  static std::mutex mutex;  // static: guards the process-wide numbering below
  static std::map<uint64_t, int16_t> numbers;
  static std::map<int16_t, uint64_t> owners;
  std::lock_guard lock(mutex);
  if (auto it = numbers.find(device); it != numbers.end()) return it->second;
  // Derived from the device so that a volume keeps its number across runs; a collision
  // takes the next free number. Numbers run from -100 down to -32099.
  uint64_t h = (device >> 32) * 1000003u + (device & 0xffffffffu);
  int slot = int(h % 32000);
  for (int tries = 0; tries < 32000; ++tries, slot = (slot + 1) % 32000) {
    int16_t n = int16_t(-100 - slot);
    if (!owners.count(n)) {
      numbers[device] = n;
      owners[n] = device;
      return n;
    }
  }
  return -2;  // more than 32000 volumes: shared, never 0 or -1
}

}  // namespace ha::macfs
