#include "filemanager/macfs/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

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
  try {
    e.mountID = std::stoi(f[0]);
  } catch (...) {
    return std::nullopt;
  }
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

}  // namespace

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
  if (!w->table || changed) w->table = std::make_shared<const MountTable>(parse(readFromStart(w->watched.get())));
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
  static std::mutex mutex;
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
