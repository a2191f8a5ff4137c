/*
 * Simulates a file system in ordered maps keyed by path, so that operations can run against it,
 * meet failures on cue and leave a trace of what they asked for. The map of item statuses decides
 * what exists; link texts, flags, ACLs, attributes and file data sit in maps of their own under
 * the same path, so a move has to carry entries across one map at a time. A test fills the maps
 * and failure codes first; an operation then looks its path up and either answers a code or
 * changes the maps. Operations that log a call do so before their checks, so refused calls show in
 * the log too. Parents and children are worked out from the path text at each call.
 */
#include "memory_store.h"

namespace ha::test {
namespace {

// The next failure scripted for `path`, taken off its queue; 0 when none is left.
int nextScriptedFailure(std::map<std::string, std::deque<int>>& failures, const std::string& path) {
  auto f = failures.find(path);
  if (f == failures.end() || f->second.empty()) return 0;
  const int code = f->second.front();
  // Codes go out in order, one per call: {5, 0, 13} gives 5, then 0, which callers take as no
  // failure, then 13, and 0 from then on.
  f->second.pop_front();
  return code;
}

}  // namespace

// Adding a path again replaces its whole status: it gets a new inode, and a mode or size set
// before is gone.
MemoryStore& MemoryStore::add(const std::string& path, macfs::ItemKind kind) {
  macfs::ItemStatus s;
  s.kind = kind;
  // The counter starts at 100, so the first item gets 101. It never goes back, so a reference to a
  // removed item does not come to mean a newer one.
  s.inode = ++lastInode_;
  s.device = 1;
  items_[path] = s;
  return *this;
}

// The kind goes into items_ and the text into linkDestinations_. linkDestination reads the text
// with at(), so a link made with plain add() and no text makes it throw.
MemoryStore& MemoryStore::addLink(const std::string& path, const std::string& destination) {
  add(path, macfs::ItemKind::SymbolicLink);
  linkDestinations_[path] = destination;
  return *this;
}

// The copied status includes the inode, which is what makes both paths one item to references. It
// is a copy at this moment: a later change of mode or size through one path does not reach the
// other. Throws if `existing` is not there.
MemoryStore& MemoryStore::addHardLink(const std::string& path, const std::string& existing) {
  items_[path] = items_.at(existing);
  return *this;
}

// The inode moves with the status, so a reference taken before the move resolves to the new path.
// Only this one entry moves; items beneath it are left to the caller, as renameItem does.
void MemoryStore::rename(const std::string& from, const std::string& to) {
  items_[to] = items_.at(from);
  items_.erase(from);
  // For anything but a link the extracted node is empty and the block is skipped.
  if (auto link = linkDestinations_.extract(from)) {
    link.key() = to;
    linkDestinations_.insert(std::move(link));
  }
}

// Replaces what is left of an earlier script for the path. referenceForChild uses up the same
// codes, because it ends in referenceForPath.
MemoryStore& MemoryStore::failReferences(const std::string& path, std::deque<int> codes) {
  referenceFailures_[path] = std::move(codes);
  return *this;
}

// Only itemStatus takes codes from this queue. Methods built on it, such as acl or openContents,
// therefore fail too, while those that ask contains() or items_ directly do not.
MemoryStore& MemoryStore::failNext(const std::string& path, std::deque<int> codes) {
  failures_[path] = std::move(codes);
  return *this;
}

// Counts calls of itemStatus only, including those made by other methods here; a path never looked
// up gives 0.
int MemoryStore::lookUps(const std::string& path) const {
  auto it = lookUps_.find(path);
  return it == lookUps_.end() ? 0 : it->second;
}

macfs::Result<macfs::ItemStatus> MemoryStore::itemStatus(const std::string& path) {
  // Counted before the script and the existence test, so failed look-ups count as well.
  ++lookUps_[path];
  // A queued 0 lets one look-up through: with {0, 5} the first call answers normally and the
  // second fails with 5.
  if (const int code = nextScriptedFailure(failures_, path)) return macfs::Failure{code};
  auto it = items_.find(path);
  if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
  macfs::ItemStatus s = it->second;
  // Worked out on the copy at each call, so otherVolume takes effect even when it is set after the
  // item was added.
  s.device = deviceOf(path);
  return s;
}

// Goes by the path text alone, so it also answers for a path with no item. renameItem needs that
// for the new name.
uint64_t MemoryStore::deviceOf(const std::string& path) const {
  return !otherVolume.empty() && macfs::isAtOrBeneath(path, otherVolume) ? 2 : 1;
}

macfs::Result<std::string> MemoryStore::linkDestination(const std::string& path) {
  auto it = items_.find(path);
  if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
  if (it->second.kind != macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinEINVAL};
  return linkDestinations_.at(path);
}

macfs::Status MemoryStore::createDirectory(const std::string& path, uint32_t permissions) {
  if (contains(path)) return macfs::Failure{kDarwinEEXIST};
  if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
  add(path, macfs::ItemKind::Directory);
  // The folder type bits keep the mode from counting as unset, so listable applies the owner read
  // bit: permissions 0300 give 040300, a folder that cannot be listed.
  items_[path].mode = 0040000 | (permissions & 07777);
  return macfs::Done{};
}

macfs::Result<macfs::ItemRef> MemoryStore::referenceForPath(const std::string& path) {
  if (const int code = nextScriptedFailure(referenceFailures_, path)) return macfs::Failure{code};
  auto it = items_.find(path);
  // Reference calls answer kFileNotFoundErr for a missing item, where the path calls answer
  // kDarwinENOENT.
  if (it == items_.end()) return macfs::Failure{kFileNotFoundErr};
  macfs::ItemRef ref;
  // pathForReference copies the same 8 bytes back out, so the two must change together.
  std::memcpy(ref.bytes.data(), &it->second.inode, 8);
  return ref;
}

macfs::Result<macfs::ItemRef> MemoryStore::referenceForChild(const macfs::ItemRef& parent, const std::string& name) {
  auto folder = pathForReference(parent);
  if (!folder) return macfs::Failure{folder.error()};
  // Noted once the parent has resolved, so a name is listed even when the look-up of the child
  // then fails.
  children.push_back(name);
  // The root needs its own case: "/" + "/" + "a" would give "//a", which is not the key "/a" is
  // stored under.
  return referenceForPath(*folder == "/" ? "/" + name : *folder + "/" + name);
}

macfs::Result<std::string> MemoryStore::pathForReference(const macfs::ItemRef& ref) {
  if (ref.isNull()) return macfs::Failure{kParamErr};
  uint64_t inode;
  std::memcpy(&inode, ref.bytes.data(), 8);
  // A scan in path order, so hard links answer with their first name: if "/a" and "/b" share an
  // inode, a reference taken from "/b" gives "/a".
  for (const auto& [path, s] : items_)
    if (s.inode == inode) return path;
  return macfs::Failure{kFileNotFoundErr};
}

// Compares the references alone and does not ask whether the item still exists.
macfs::Result<bool> MemoryStore::sameItem(const macfs::ItemRef& a, const macfs::ItemRef& b) {
  if (a.isNull() || b.isNull()) return macfs::Failure{kParamErr};
  return a == b;
}

macfs::Result<macfs::MountedVolume> MemoryStore::volumeContaining(const std::string& path) {
  // Going through itemStatus makes this count as a look-up and lets failNext make it fail.
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  macfs::MountedVolume v;
  v.refNum = -100;
  v.device = 1;
  v.mountPoint = "/";
  // Without an added root, rootInode keeps its initial value.
  if (auto root = items_.find("/"); root != items_.end()) v.rootInode = root->second.inode;
  return v;
}

macfs::Result<macfs::VolumeStatus> MemoryStore::volumeStatus(const std::string& path) {
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  macfs::VolumeStatus v;
  v.fsTypeName = "memfs";
  v.mountPoint = volumeMountPoint;
  v.formatCapabilities = volumeCapabilities;
  return v;
}

macfs::Result<VolumeFacts> MemoryStore::volumeFacts(const std::string& path) {
  if (!items_.count(path)) return macfs::Failure{2};
  // Starts from the facts the test set; a mount that holds the path overrides five fields. With no
  // such mount they go back as they are.
  VolumeFacts f = facts;
  size_t best = 0;
  const auto table = mountTable();
  for (const auto& m : table.entries()) {
    // The added slash keeps a mount at "/mnt/a" from claiming "/mnt/ab". rfind from position 0
    // only tests the start of the path.
    const bool holds = m.mountPoint == "/" || path == m.mountPoint || path.rfind(m.mountPoint + "/", 0) == 0;
    // The longest mount point wins: for "/mnt/a/x", "/mnt/a" (6) beats "/mnt" (4) and "/" (1).
    // Equal lengths pass the test, so of two mounts on one folder the later entry counts.
    if (!holds || m.mountPoint.size() < best) continue;
    best = m.mountPoint.size();
    f.mountPoint = m.mountPoint;
    f.source = m.source;
    f.fsType = m.fsType;
    f.root = m.root;
    // Joins both lists without dropping repeats: "rw,noatime" and "rw" become "rw,noatime,rw".
    f.options = m.mountOptions + "," + m.superOptions;
  }
  return f;
}

macfs::Result<bool> MemoryStore::isSnapshotCapableVolume(const std::string& volume) {
  // An unknown path is a failure; a known one that has no snapshots is a plain false.
  if (!items_.count(volume)) return macfs::Failure{2};
  return snapshotVolumes.count(volume) != 0;
}

macfs::Result<std::vector<std::string>> MemoryStore::snapshotNames(const std::string& volume) {
  if (!snapshotVolumes.count(volume)) return macfs::Failure{45};
  return snapshots[volume];
}

macfs::Status MemoryStore::createSnapshot(const std::string& volume, const std::string& name) {
  if (!snapshotVolumes.count(volume)) return macfs::Failure{45};
  auto& names = snapshots[volume];
  // Names are unique within a volume, which lets deleteSnapshot stop at the first match.
  if (std::find(names.begin(), names.end(), name) != names.end()) return macfs::Failure{17};
  names.push_back(name);
  return macfs::Done{};
}

macfs::Status MemoryStore::deleteSnapshot(const std::string& volume, const std::string& name) {
  // Tested before the list is touched, so after a forced failure the snapshot is still there.
  if (snapshotDeleteCode) return macfs::Failure{snapshotDeleteCode};
  auto& names = snapshots[volume];
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return macfs::Failure{2};
  names.erase(it);
  return macfs::Done{};
}

macfs::Status MemoryStore::mountSnapshot(const std::string& volume, const std::string& name, const std::string& at) {
  auto& names = snapshots[volume];
  if (std::find(names.begin(), names.end(), name) == names.end()) return macfs::Failure{2};
  // Only the mount is recorded. Nothing is added to items_, so the snapshot's contents do not
  // appear under `at`.
  snapshotMounts[at] = {volume, name};
  return macfs::Done{};
}

macfs::Status MemoryStore::detachSnapshotMount(const std::string& volume, const std::string& name,
                                               const std::string& at) {
  auto mounted = snapshotMounts.find(at);
  if (mounted == snapshotMounts.end()) return macfs::Failure{22};
  // Volume and name must both match what is mounted there; otherwise the mount stays and the code
  // differs from that of a folder with no mount.
  if (mounted->second != std::make_pair(volume, name)) return macfs::Failure{16};
  snapshotMounts.erase(mounted);
  return macfs::Done{};
}

macfs::Status MemoryStore::removeEmptyFolder(const std::string& path) {
  if (!items_.count(path)) return macfs::Failure{2};
  // Keys are sorted, so the first one not less than "/a/" is beneath "/a" if anything is. The
  // slash matters: "/a-b" sorts before "/a/", and a search from "/a" could stop there and miss
  // "/a/x".
  auto next = items_.lower_bound(path + "/");
  if (next != items_.end() && next->first.starts_with(path + "/")) return macfs::Failure{66};  // ENOTEMPTY
  items_.erase(path);
  return macfs::Done{};
}

macfs::Status MemoryStore::unmountVolume(const std::string& mountPoint) {
  // Recorded before unmountCode is applied, so a failed attempt is in the list too.
  unmounts.push_back(mountPoint);
  if (unmountCode) return macfs::Failure{unmountCode};
  return macfs::Done{};
}

// Only the call is recorded; the item's status keeps its owner.
macfs::Status MemoryStore::changeOwner(const std::string& path, uint32_t user, uint32_t group) {
  return change(path, "lchown " + path + " " + std::to_string(user) + " " + std::to_string(group));
}

// Checks and records the call but adds no item at newPath; addHardLink is what makes a second
// name.
macfs::Status MemoryStore::makeHardLink(const std::string& existing, const std::string& newPath) {
  return change(existing, "link " + existing + " " + newPath);
}

macfs::Status MemoryStore::changeMode(const std::string& path, uint32_t mode) {
  // to_string writes decimal, so mode 0644 is logged as "chmod /p 420".
  auto done = change(path, "chmod " + path + " " + std::to_string(mode));
  // setMode reads the item with at(), which cannot throw here because change() has just found the
  // path.
  if (done) setMode(path, mode & 07777);
  return done;
}

// The link mode is ignored: a link answers for itself. The item must carry a path, as it is
// dereferenced untested.
macfs::Result<macfs::ItemMetadata> MemoryStore::metadata(const macfs::Item& item, macfs::LinkMode) {
  auto s = itemStatus(*item.path());
  if (!s) return macfs::Failure{s.error()};
  macfs::ItemMetadata m;
  m.status = *s;
  m.creationDate = macfs::fallbackCreationDate(*s);
  m.flags = flagWords[*item.path()];
  if (auto f = finderInfos.find(*item.path()); f != finderInfos.end()) m.finderInfo = f->second;
  if (auto b = backupDates.find(*item.path()); b != backupDates.end()) m.backupDate = b->second;
  return m;
}

// The date is dropped, so metadata goes on deriving the creation date from the status.
macfs::Status MemoryStore::setCreationDate(const macfs::Item& item, const macfs::Timestamp&, macfs::LinkMode) {
  return change(*item.path(), "created " + *item.path());
}

macfs::Status MemoryStore::setBackupDate(const macfs::Item& item, const macfs::Timestamp& date, macfs::LinkMode) {
  auto done = change(*item.path(), "backup " + *item.path());
  if (done) backupDates[*item.path()] = date;
  return done;
}

macfs::Status MemoryStore::setFinderInfo(const macfs::Item& item, const macfs::FinderInfo& info, macfs::LinkMode) {
  auto done = change(*item.path(), "finderinfo " + *item.path());
  // Without keepFinderInfo the call succeeds and is logged, but metadata keeps giving the earlier
  // Finder info.
  if (done && keepFinderInfo) finderInfos[*item.path()] = info;
  return done;
}

macfs::Result<std::string> MemoryStore::kindString(const std::string& path) {
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  return std::string(s->kind == macfs::ItemKind::Directory ? "folder" : "document");
}

std::string MemoryStore::kindForExtension(const std::string& extension) {
  return extension.empty() ? "document" : extension + " document";
}

// Does not fail: a path without a flag word, even one with no item, reads as 0.
macfs::Result<uint32_t> MemoryStore::flags(const macfs::Item& item, macfs::LinkMode) {
  return flagWords[*item.path()];
}

macfs::Status MemoryStore::setFlags(const macfs::Item& item, uint32_t flags, macfs::LinkMode) {
  const std::string& path = *item.path();
  calls.push_back("chflags " + path + " " + std::to_string(flags));
  if (!items_.count(path)) return macfs::Failure{kDarwinENOENT};
  // One refused bit rejects the whole word: with refusedBits 2, flags 3 fail and the old word
  // stays. An accepted word replaces the old one and is not merged with it.
  if (flags & refusedBits) return macfs::Failure{kDarwinEPERM};
  flagWords[path] = flags;
  return macfs::Done{};
}

macfs::Result<uint32_t> MemoryStore::entryCount(const std::string& path) {
  auto names = childrenOf(path);
  if (!names) return macfs::Failure{names.error()};
  return uint32_t(names->size());
}

macfs::Result<uint8_t> MemoryStore::userAccess(const std::string& path) {
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  return access;
}

macfs::Result<macfs::ForkSizes> MemoryStore::resourceForkSizes(const std::string& path) {
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  auto it = resourceForks.find(path);
  // An item without a resource fork has sizes of 0; that is no failure.
  const uint64_t size = it == resourceForks.end() ? 0 : it->second;
  return macfs::ForkSizes{size, size};
}

macfs::Result<std::unique_ptr<macfs::FolderCursor>> MemoryStore::openFolder(const std::string& path) {
  auto names = childrenOf(path);
  if (!names) return macfs::Failure{names.error()};
  struct Cursor : macfs::FolderCursor {
    std::vector<std::string> names;
    size_t next_ = 0;
    macfs::FolderTimes at;
    macfs::Result<std::optional<std::string>> next() override {
      // The end is a success holding an empty optional, not a failure, and further calls repeat
      // it.
      if (next_ == names.size()) return std::optional<std::string>();
      return std::optional<std::string>(names[next_++]);
    }
    macfs::Result<macfs::FolderTimes> times() override { return at; }
  };
  auto cursor = std::make_unique<Cursor>();
  // The names are fixed when the folder is opened; items added or removed later do not show in
  // this cursor.
  cursor->names = std::move(*names);
  return std::unique_ptr<macfs::FolderCursor>(std::move(cursor));
}

macfs::Result<std::vector<std::string>> MemoryStore::attributeNames(const macfs::Item& item, macfs::LinkMode) {
  if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
  std::vector<std::string> names;
  for (const auto& [name, value] : attributes[*item.path()]) names.push_back(name);
  return names;
}

macfs::Result<Bytes> MemoryStore::attribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) {
  if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
  for (const auto& [n, value] : attributes[*item.path()])
    if (n == name) return value;
  return macfs::Failure{kDarwinENOATTR};
}

macfs::Status MemoryStore::removeAttribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) {
  // Writes and removals draw on one queue per path, so with {5, 0} the first of either fails and
  // the second passes.
  if (auto failed = attributeWriteFailure(*item.path())) return macfs::Failure{failed};
  auto& list = attributes[*item.path()];
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
  if (it == list.end()) return macfs::Failure{kDarwinENOATTR};
  list.erase(it);
  return macfs::Done{};
}

// A missing fork is an answer here, not an error: only kDarwinENOATTR becomes an empty optional,
// and other codes, such as that of a missing item, are passed on.
macfs::Result<std::optional<Bytes>> MemoryStore::resourceForkValue(const macfs::Item& item, macfs::LinkMode mode) {
  auto value = attribute(item, macfs::kResourceForkName, mode);
  if (!value)
    return value.error() == kDarwinENOATTR ? macfs::Result<std::optional<Bytes>>(std::nullopt)
                                           : macfs::Failure{value.error()};
  return std::optional<Bytes>(*value);
}

// The fork is stored as an ordinary attribute, so it is listed by attributeNames and subject to
// attributeWriteFailures.
macfs::Status MemoryStore::setResourceForkValue(const macfs::Item& item, const Bytes& value, macfs::LinkMode mode) {
  return setAttribute(item, macfs::kResourceForkName, value, mode);
}

macfs::Status MemoryStore::removeResourceForkValue(const macfs::Item& item, macfs::LinkMode mode) {
  return removeAttribute(item, macfs::kResourceForkName, mode);
}

macfs::Result<macfs::ItemAcl> MemoryStore::acl(const macfs::Item& item, macfs::LinkMode) {
  auto s = itemStatus(*item.path());
  if (!s) return macfs::Failure{s.error()};
  macfs::ItemAcl a = acls[*item.path()];
  // Set from the item's kind at each call, so a test can fill `acls` without it.
  a.isDirectory = s->kind == macfs::ItemKind::Directory;
  return a;
}

macfs::Status MemoryStore::setAclText(const macfs::Item& item, const std::string& text, macfs::LinkMode) {
  if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
  acls[*item.path()].text = text;
  return macfs::Done{};
}

macfs::Status MemoryStore::removeAcl(const macfs::Item& item, macfs::LinkMode) {
  calls.push_back("removeAcl " + *item.path());
  if (aclRemovalFailure) return macfs::Failure{aclRemovalFailure};
  // Drops the whole entry, where removeAclText clears the text and keeps the rest. Having no ACL
  // to remove counts as success in both.
  acls.erase(*item.path());
  return macfs::Done{};
}

macfs::Status MemoryStore::removeAclText(const macfs::Item& item, macfs::LinkMode) {
  calls.push_back("removeAclText " + *item.path());
  if (aclRemovalFailure) return macfs::Failure{aclRemovalFailure};
  if (auto it = acls.find(*item.path()); it != acls.end()) it->second.text.reset();
  return macfs::Done{};
}

// Without `after` the span comes back with no records but with its other fields, lastID among
// them. With it, the records lie after `after` and up to lastID inclusive: for records 5 to 8,
// lastID 7 and after 5, it gives 6 and 7.
std::optional<macfs::HistorySpan> MemoryStore::changeHistory(const std::string&, std::optional<uint64_t> after) {
  if (!history) return std::nullopt;
  macfs::HistorySpan span = *history;
  span.records.clear();
  if (after)
    for (const auto& r : history->records)
      if (r.id > *after && r.id <= span.lastID) span.records.push_back(r);
  return span;
}

macfs::Status MemoryStore::checkAccess(const std::string& path, macfs::AccessTest test) {
  calls.push_back("access " + path);
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  // Only accessRefusals decides; mode bits and asRoot play no part.
  if (auto r = accessRefusals.find({path, test}); r != accessRefusals.end()) return macfs::Failure{r->second};
  return macfs::Done{};
}

macfs::Result<std::vector<std::string>> MemoryStore::folderEntries(const std::string& path) {
  return childrenOf(path);
}

macfs::Result<Bytes> MemoryStore::fileContents(const std::string& path) {
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  if (s->kind == macfs::ItemKind::Directory) return macfs::Failure{kDarwinEISDIR};
  // Reads fileData, which createFile fills. openContents reads `contents`, which addFile fills, so
  // data put in through one is not seen through the other.
  return fileData[path];
}

macfs::Status MemoryStore::createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) {
  calls.push_back("create " + path);
  if (auto it = items_.find(path); it != items_.end() && it->second.kind == macfs::ItemKind::Directory)
    return macfs::Failure{kDarwinEISDIR};
  if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
  // A file or link already at the path is replaced by an item with a new inode, so references to
  // the old one stop resolving to this path.
  add(path, macfs::ItemKind::File);
  // The path may have been a link, whose text must not outlive it.
  linkDestinations_.erase(path);
  fileData[path] = bytes;
  createdPermissions[path] = permissions;
  return macfs::Done{};
}

macfs::Status MemoryStore::createSymbolicLink(const std::string& path, const std::string& text) {
  calls.push_back("symlink " + path);
  if (contains(path)) return macfs::Failure{kDarwinEEXIST};
  if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
  addLink(path, text);
  return macfs::Done{};
}

MemoryStore& MemoryStore::setMode(const std::string& path, uint32_t mode) {
  // Adds the type bits, so 0644 on a file gives 0100644 and 0755 on a folder 040755. Anything but
  // a folder gets the regular file type; a socket or FIFO has to be set through status().
  items_.at(path).mode = (items_.at(path).kind == macfs::ItemKind::Directory ? 0040000 : 0100000) | mode;
  return *this;
}

macfs::Status MemoryStore::removeItem(const std::string& path) {
  // One entry for the whole tree; what removeBeneath removes inside it is not logged.
  calls.push_back("remove " + path);
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  int failure = removeBeneath(path);
  if (failure) return macfs::Failure{failure};
  return macfs::Done{};
}

macfs::Result<std::unique_ptr<macfs::HeldFolder>> MemoryStore::holdFolder(const std::string& path) {
  // The root is always there, whether or not a test added it.
  if (path != "/" && !contains(path)) return macfs::Failure{kDarwinENOENT};
  // The root is let through before at() is reached, which would throw if no test had added it.
  if (path != "/" && items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
  auto held = std::make_unique<HeldPath>();
  // Only the path is held, so a held folder does not follow a rename.
  held->path = path;
  return std::unique_ptr<macfs::HeldFolder>(std::move(held));
}

macfs::Result<std::vector<std::string>> MemoryStore::heldFolderNames(const macfs::HeldFolder& folder) {
  return childrenOf(heldPath(folder));
}

macfs::Status MemoryStore::removeHeldEntry(const macfs::HeldFolder& folder, const std::string& name, bool isFolder) {
  const std::string path = folder.entryPath(name);
  calls.push_back("remove entry " + path);
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  const bool folderThere = items_.at(path).kind == macfs::ItemKind::Directory;
  // isFolder is what the caller takes the entry to be; an entry of the other sort is refused and
  // left in place.
  if (folderThere != isFolder) return macfs::Failure{isFolder ? kDarwinENOTDIR : kDarwinEPERM};
  // Dereferencing is allowed because the entry is known to exist and to be a folder, the two
  // things childrenOf fails on.
  if (isFolder && !childrenOf(path)->empty()) return macfs::Failure{kDarwinENOTEMPTY};
  if (flagWords[path] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return macfs::Failure{kDarwinEPERM};
  items_.erase(path);
  flagWords.erase(path);
  return macfs::Done{};
}

macfs::Status MemoryStore::exchangeItems(const std::string& a, const std::string& b) {
  calls.push_back("exchange " + a + " " + b);
  if (!contains(a) || !contains(b)) return macfs::Failure{kDarwinENOENT};
  // The inodes swap along with the statuses, so a reference taken from `a` resolves to `b`
  // afterwards.
  std::swap(items_.at(a), items_.at(b));
  return macfs::Done{};
}

macfs::Result<std::vector<std::string>> MemoryStore::subpathsOfTree(const std::string& path, macfs::TreeWalk walk) {
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  if (items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
  if (!listable(path)) return macfs::Failure{kDarwinEACCES};
  std::vector<std::string> out;
  for (const auto& [p, s] : items_) {
    if (!macfs::isBeneath(p, path)) continue;
    bool hidden = false;  // beneath a folder that cannot be listed
    // Climbs from the item's parent to just below `path`, which was tested above: for "/a/b/c/d"
    // under "/a" it tests "/a/b/c", then "/a/b". listable uses at(), so the folders between must
    // have been added.
    for (std::string up = macfs::splitPath(p).parent; up != path && macfs::isBeneath(up, path);
         up = macfs::splitPath(up).parent)
      hidden = hidden || !listable(up);
    // A listing walk fails as a whole at the first hidden item; other walks leave such items out
    // and go on.
    if (hidden && walk == macfs::TreeWalk::Listing) return macfs::Failure{kDarwinEACCES};
    // The extra 1 drops the slash: "/a/b/c" under "/a" becomes "b/c".
    if (!hidden) out.push_back(p.substr(path.size() + 1));
  }
  return out;
}

macfs::Result<std::vector<std::string>> MemoryStore::copyItem(const std::string& from, const std::string& to) {
  calls.push_back("copy " + from + " " + to);
  if (!contains(from)) return macfs::Failure{kDarwinENOENT};
  if (contains(to)) return macfs::Failure{kDarwinEEXIST};
  std::vector<std::string> made;
  // Loops over a copy because the body adds to items_; a target inside the source would otherwise
  // be visited and copied again.
  for (auto [p, s] : std::map<std::string, macfs::ItemStatus>(items_)) {
    if (p != from && !macfs::isBeneath(p, from)) continue;
    // Copying "/a" to "/x", "/a" itself gives "" and lands on "/x", while "/a/b" gives "b" and
    // lands on "/x/b". The result lists the top item as "".
    const std::string relative = p == from ? "" : p.substr(from.size() + 1);
    const std::string there = relative.empty() ? to : to + "/" + relative;
    // A copy is a new item, so references to the source do not match it.
    s.inode = ++lastInode_;
    items_[there] = s;
    if (auto link = linkDestinations_.find(p); link != linkDestinations_.end()) linkDestinations_[there] = link->second;
    made.push_back(relative);
  }
  return made;
}

macfs::Status MemoryStore::renameItem(const std::string& from, const std::string& to) {
  calls.push_back("rename " + from + " " + to);
  if (renameFailure) return macfs::Failure{renameFailure};
  if (!contains(from)) return macfs::Failure{kDarwinENOENT};
  if (contains(to)) return macfs::Failure{kDarwinEEXIST};
  // Asked before the flags, so a locked item going to the other volume answers kDarwinEXDEV.
  if (deviceOf(from) != deviceOf(to)) return macfs::Failure{kDarwinEXDEV};
  if (flagWords[from] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return macfs::Failure{kDarwinEPERM};
  // Loops over a copy because each move changes items_. The rest of the path keeps its slash:
  // renaming "/a" to "/z", "/a/b" leaves "/b" and becomes "/z/b".
  for (auto [p, s] : std::map<std::string, macfs::ItemStatus>(items_))
    if (macfs::isBeneath(p, from)) moveWithMetadata(p, to + p.substr(from.size()));
  moveWithMetadata(from, to);
  return macfs::Done{};
}

macfs::Result<UniqueFd> MemoryStore::createFileAtPath(const std::string&, uint32_t, bool) {
  return macfs::Failure{kDarwinENOTSUP};
}

macfs::Result<uint64_t> MemoryStore::readForkAt(int, uint64_t, uint8_t*, size_t, size_t, macfs::ReadFrom) {
  return macfs::Failure{kDarwinENOTSUP};
}

macfs::Result<uint64_t> MemoryStore::writeForkAt(int, uint64_t, std::span<const uint8_t>) {
  return macfs::Failure{kDarwinENOTSUP};
}

macfs::Result<uint64_t> MemoryStore::copyForkRange(int, int, uint64_t, uint64_t) {
  return macfs::Failure{kDarwinENOTSUP};
}

MemoryStore& MemoryStore::addFile(const std::string& path, const std::string& data) {
  add(path, macfs::ItemKind::File);
  contents[path] = Bytes(data.begin(), data.end());
  items_[path].size = data.size();
  return *this;
}

macfs::Result<std::unique_ptr<macfs::ContentReader>> MemoryStore::openContents(const std::string& path) {
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  // The link is not followed; a caller has to resolve it and open the destination.
  if (s->kind == macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinELOOP};
  if (s->kind != macfs::ItemKind::File) return macfs::Failure{kDarwinEINVAL};
  struct Reader : macfs::ContentReader {
    Bytes data;
    size_t at = 0, piece = 1;
    int failure = 0;
    macfs::Result<size_t> read(uint8_t* buffer, size_t size) override {
      if (failure) return macfs::Failure{failure};
      // Reads come up short on purpose, to exercise callers that loop. With 7 bytes, a piece of 3
      // and a buffer of 8, the reads give 3, 3, 1 and then 0 for the end.
      const size_t n = std::min({size, piece, data.size() - at});
      std::memcpy(buffer, data.data() + at, n);
      at += n;
      return n;
    }
  };
  auto reader = std::make_unique<Reader>();
  // The reader has its own copy, so a later change to `contents` does not affect a reader already
  // open.
  reader->data = contents[path];
  reader->piece = readPiece;
  // The failure shows at read, not at opening, which succeeds.
  if (auto f = contentReadFailures.find(path); f != contentReadFailures.end()) reader->failure = f->second;
  return std::unique_ptr<macfs::ContentReader>(std::move(reader));
}

macfs::Status MemoryStore::changeCurrentFolder(const std::string& path) {
  auto s = itemStatus(path);
  if (!s) return macfs::Failure{s.error()};
  if (s->kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
  workingFolder = path;
  return macfs::Done{};
}

macfs::Result<uint32_t> MemoryStore::removeSocketsAndPipes(const std::string& path) {
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  if (items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
  uint32_t removed = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    const uint32_t type = it->second.mode & 0170000;
    // The type is compared whole, not bit by bit: a regular file's 0100000 shares a bit with
    // 0140000 and must not match.
    if (macfs::isBeneath(it->first, path) && (type == 0140000 || type == 0010000)) {
      // erase gives the next position; stepping on from the erased one would be invalid.
      it = items_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

macfs::Result<std::string> MemoryStore::moveToTrash(const std::string& path) {
  calls.push_back("trash " + path);
  if (auto f = trashFailures.find(path); f != trashFailures.end()) return macfs::Failure{f->second};
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  auto acl = acls.find(path);
  if ((flagWords[path] & macfs::kUserImmutable) || (acl != acls.end() && acl->second.text))
    return macfs::Failure{kDarwinEPERM};
  // A taken name grows by one "+" at a time: "/Trash/a", "/Trash/a+", "/Trash/a++".
  std::string there = "/Trash/" + macfs::splitPath(path).leaf;
  while (contains(there)) there += "+";
  moveWithMetadata(path, there);
  return there;
}

macfs::Result<std::vector<macfs::ZipMember>> MemoryStore::zipMembers(const std::string& path) {
  auto it = zipMemberLists.find(path);
  // An item without a member list is there but no archive, so it answers kDarwinEINVAL; only a
  // missing one gets kDarwinENOENT.
  if (it == zipMemberLists.end()) return macfs::Failure{contains(path) ? kDarwinEINVAL : kDarwinENOENT};
  return it->second;
}

macfs::Result<std::unique_ptr<macfs::HeldArchive>> MemoryStore::holdArchive(const std::string& path) {
  struct HeldArchivePath final : macfs::HeldArchive {
    // Refers to the store, which must outlive the held archive. members() asks it anew each time,
    // so later changes to the lists are seen.
    MemoryStore& store;
    std::string path;
    HeldArchivePath(MemoryStore& s, std::string p) : store(s), path(std::move(p)) {}
    macfs::Result<std::vector<macfs::ZipMember>> members() override { return store.zipMembers(path); }
    std::string toolPath() const override { return path; }
  };
  if (auto members = zipMembers(path); !members) return macfs::Failure{members.error()};
  return std::unique_ptr<macfs::HeldArchive>(std::make_unique<HeldArchivePath>(*this, path));
}

macfs::Result<std::unique_ptr<macfs::HeldFolder>> MemoryStore::makePrivateFolder(const macfs::HeldFolder& folder,
                                                                                 const std::string& name) {
  // Mode 0700 includes the owner read bit, so the new folder can be listed.
  if (auto made = createDirectory(folder.entryPath(name), 0700); !made) return macfs::Failure{made.error()};
  return holdFolderEntry(folder, name);
}

std::unique_ptr<macfs::ToolRun> MemoryStore::startTool(const std::vector<std::string>& argv, const std::string& folder) {
  std::string line = "tool";
  for (const auto& a : argv) line += " " + a;
  // Logged even when no tool is set and the answer is null. Arguments are joined by single spaces,
  // so {"a b"} and {"a", "b"} look alike.
  calls.push_back(line);
  if (!tool) return nullptr;
  struct Finished final : macfs::ToolRun {
    int status;
    explicit Finished(int s) : status(s) {}
    int wait() override { return status; }
  };
  // The tool has finished before the caller gets the run; wait() only hands back its status.
  return std::make_unique<Finished>(tool(argv, folder));
}

macfs::Result<bool> MemoryStore::isMountRoot(const std::string& path) {
  if (!contains(path)) return macfs::Failure{kDarwinENOENT};
  return mountRoots.count(path) != 0;
}

void MemoryStore::moveWithMetadata(const std::string& from, const std::string& to) {
  rename(from, to);
  // The entry is taken away from the old path as well, so an item made there later does not
  // inherit its flags.
  if (auto f = flagWords.extract(from)) flagWords[to] = f.mapped();
  if (auto a = acls.extract(from)) acls[to] = a.mapped();
  if (auto a = attributes.extract(from)) attributes[to] = a.mapped();
  if (auto f = finderInfos.extract(from)) finderInfos[to] = f.mapped();
  if (auto b = backupDates.extract(from)) backupDates[to] = b.mapped();
}

macfs::Result<std::vector<std::string>> MemoryStore::childrenOf(const std::string& folder) {
  auto it = items_.find(folder);
  if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
  if (it->second.kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
  std::vector<std::string> names;
  // Only direct children count: with "/a/b/c" added but not "/a/b", the folder "/a" has no child
  // here.
  for (const auto& [path, s] : items_)
    if (path != folder && macfs::splitPath(path).parent == folder) names.push_back(macfs::splitPath(path).leaf);
  return names;
}

bool MemoryStore::listable(const std::string& folder) const {
  const uint32_t mode = items_.at(folder).mode;
  // A mode without type bits was never set through setMode or createDirectory, and such a folder
  // lists freely. Otherwise the owner read bit decides: 040355 lacks it and refuses.
  return (mode & 0170000) == 0 || (mode & 0400);
}

int MemoryStore::removeBeneath(const std::string& path) {
  const auto& s = items_.at(path);
  if (flagWords[path] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return kDarwinEPERM;
  if (unremovable.count(path)) return kDarwinEACCES;
  if (s.kind == macfs::ItemKind::Directory) {
    if (!listable(path)) return kDarwinEACCES;
    int failure = 0;
    // The paths are collected first because the recursion erases from items_ while the loop would
    // still be walking it.
    std::vector<std::string> inside;
    for (const auto& [p, st] : items_)
      if (macfs::splitPath(p).parent == path && p != path) inside.push_back(p);
    // Goes on after a failure, so the other children are still removed. The folder then stays, and
    // the first code is the one reported.
    for (const auto& p : inside)
      if (int f = removeBeneath(p); f && !failure) failure = f;
    if (failure) return failure;
  }
  items_.erase(path);
  flagWords.erase(path);
  return 0;
}

int MemoryStore::attributeWriteFailure(const std::string& path) {
  return nextScriptedFailure(attributeWriteFailures, path);
}

macfs::Status MemoryStore::change(const std::string& path, std::string call) {
  // The first word names the kind that refusedChanges holds: "chmod /p 420" gives "chmod". It has
  // to be cut out before `call` is moved away.
  const std::string kind = call.substr(0, call.find(' '));
  calls.push_back(std::move(call));
  // Comes before the refusal, so a missing item answers kDarwinENOENT even for a refused kind.
  if (!items_.count(path)) return macfs::Failure{kDarwinENOENT};
  if (refusedChanges.count(kind)) return macfs::Failure{kDarwinENOTSUP};
  return macfs::Done{};
}
}  // namespace ha::test
