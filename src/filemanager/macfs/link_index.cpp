// The names of multi-link files (link_index.h).
#include "filemanager/macfs/link_index.h"

namespace ha::macfs {
namespace {

// Bounds of the tables: a file system busy making files fills `recent_` quickly; the others
// hold only what writes and real hard links bring.
constexpr size_t kMaxRecent = 1 << 16;
constexpr size_t kMaxMulti = 1 << 16;
constexpr size_t kMaxSingle = 1 << 16;

}  // namespace

void LinkIndex::arrived(const std::string& file, const Name& name) {
  single_.erase(file);
  if (auto m = multi_.find(file); m != multi_.end()) {
    m->second.insert(name);
    return;
  }
  auto r = recent_.find(file);
  if (r != recent_.end() && r->second != name) {  // a second name: a hard link
    if (multi_.size() >= kMaxMulti) multi_.clear();
    multi_[file] = {r->second, name};
    recent_.erase(r);
    return;
  }
  if (recent_.size() >= kMaxRecent) recent_.clear();
  recent_[file] = name;
}

void LinkIndex::left(const std::string& file, const Name& name) {
  if (auto m = multi_.find(file); m != multi_.end()) {
    m->second.erase(name);
    if (m->second.empty()) multi_.erase(m);
  }
  if (auto r = recent_.find(file); r != recent_.end() && r->second == name) recent_.erase(r);
}

bool LinkIndex::needsLinkCount(const std::string& file) const { return !single_.count(file) && !recent_.count(file); }

const std::set<LinkIndex::Name>& LinkIndex::wroteThrough(const std::string& file, const Name& name,
                                                          uint64_t links) {
  static const std::set<Name> none;
  if (links <= 1) {
    multi_.erase(file);
    if (single_.size() >= kMaxSingle) single_.clear();
    single_.insert(file);
    return none;
  }
  auto m = multi_.find(file);
  if (m == multi_.end()) {
    if (multi_.size() >= kMaxMulti) multi_.clear();
    m = multi_.emplace(file, std::set<Name>{}).first;
    if (auto r = recent_.find(file); r != recent_.end()) m->second.insert(r->second);
  }
  m->second.insert(name);
  return m->second;
}

void LinkIndex::clear() {
  multi_.clear();
  recent_.clear();
  single_.clear();
}

}  // namespace ha::macfs
