/*
 * Records the state of a file tree and compares two such records. walk starts at the top, takes
 * the lstat of an entry and hands it to factsOf, which adds a content hash and the extended
 * attributes, then goes down into directories. The result is a map ordered by relative path, so
 * two snapshots can be matched path by path. An entry whose lstat fails is left out, and the
 * snapshot goes on.
 */
#include "support/tree_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

namespace ha::test {
namespace {

// Passing the previous result as h continues a hash, so a file read in 64 KiB pieces hashes like
// one long string.
uint64_t fnv1a(std::string_view bytes, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A file that cannot be opened gives 0, while an empty one gives the starting value of h.
uint64_t hashFile(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t h = 1469598103934665603ull;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) h = fnv1a(std::string_view(buf, size_t(n)), h);
  ::close(fd);
  return h;
}

std::map<std::string, std::string> readXattrs(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  ssize_t len = ::llistxattr(p.c_str(), nullptr, 0);
  if (len <= 0) return out;
  std::vector<char> names(size_t(len) + 1);
  len = ::llistxattr(p.c_str(), names.data(), names.size());
  if (len <= 0) return out;
  // The list is one block of NUL-terminated names, so each step is the name's length plus one.
  for (const char* n = names.data(); n < names.data() + len; n += strlen(n) + 1) {
    ssize_t vlen = ::lgetxattr(p.c_str(), n, nullptr, 0);
    std::string value(vlen > 0 ? size_t(vlen) : 0, '\0');
    if (vlen > 0) vlen = ::lgetxattr(p.c_str(), n, value.data(), value.size());
    if (vlen >= 0) value.resize(size_t(vlen));
    out[n] = value;
  }
  return out;
}

EntryFacts factsOf(const std::filesystem::path& p, const struct stat& st) {
  EntryFacts f;
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  // A directory's st_size depends on the file system; its entries are recorded on their own.
  f.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  f.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.inode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    f.contentHash = hashFile(p);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    target.resize(n > 0 ? size_t(n) : 0);
    f.contentHash = fnv1a(target);
  }
  f.xattrs = readXattrs(p);
  return f;
}

// lstat reports a symbolic link as itself, so a link to a directory is recorded but not entered.
void walk(const std::filesystem::path& top, const std::filesystem::path& rel, TreeSnapshot& out) {
  const std::filesystem::path p = rel.empty() ? top : top / rel;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  out[rel.string()] = factsOf(p, st);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p, ec)) walk(top, rel / e.path().filename(), out);
}

std::string describe(const EntryFacts& f) {
  std::ostringstream s;
  s << "mode " << std::oct << f.mode << std::dec << " owner " << f.uid << ":" << f.gid << " size " << f.size
    << " mtime " << f.mtimeNs << " inode " << f.inode << " hash " << f.contentHash << " xattrs " << f.xattrs.size();
  return s.str();
}

}  // namespace

TreeSnapshot snapshotTree(const std::filesystem::path& top) {
  TreeSnapshot out;
  walk(top, {}, out);
  return out;
}

std::string describeDifferences(const TreeSnapshot& before, const TreeSnapshot& after, size_t limit) {
  std::ostringstream s;
  size_t lines = 0;
  auto line = [&](const std::string& text) {
    if (lines++ < limit) s << text << "\n";
  };
  for (const auto& [path, facts] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      line("gone: '" + path + "'");
    } else if (!(it->second == facts)) {
      line("changed: '" + path + "': " + describe(facts) + " -> " + describe(it->second));
    }
  }
  for (const auto& [path, facts] : after) {
    if (!before.count(path)) line("appeared: '" + path + "' " + describe(facts));
  }
  return s.str();
}

bool anyFileReadableBy(const TreeSnapshot& tree, uid_t uid) {
  for (const auto& [path, f] : tree) {
    if (!S_ISREG(f.mode)) continue;
    // One class of bits decides: a file of uid's own with mode 0044 does not count as readable,
    // although others may read it.
    const bool readable = f.uid == uid ? (f.mode & S_IRUSR) : (f.mode & S_IROTH);
    if (readable) return true;
  }
  return false;
}

}  // namespace ha::test
