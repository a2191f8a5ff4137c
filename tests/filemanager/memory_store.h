#pragma once
// An in-memory item store for the logic of operations: items by path, each with its kind,
// symbolic links with their text, and look-ups that fail on purpose. Folders need not exist
// for the items in them. A reference holds the item's number (its inode) in its first 8
// bytes; flags are a word per path (a link's own); every item is on one volume mounted at "/".
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "memory_watches.h"

namespace ha::test {

class MemoryStore : public macfs::Store {
 public:
  MemoryStore& add(const std::string& path, macfs::ItemKind kind) {
    macfs::ItemStatus s;
    s.kind = kind;
    s.inode = ++lastInode_;
    s.device = 1;
    items_[path] = s;
    return *this;
  }
  MemoryStore& addLink(const std::string& path, const std::string& destination) {
    add(path, macfs::ItemKind::SymbolicLink);
    linkDestinations_[path] = destination;
    return *this;
  }
  // A second name of the item at `existing`, as a hard link gives.
  MemoryStore& addHardLink(const std::string& path, const std::string& existing) {
    items_[path] = items_.at(existing);
    return *this;
  }
  // Moves an item; its references follow it.
  void rename(const std::string& from, const std::string& to) {
    items_[to] = items_.at(from);
    items_.erase(from);
    if (auto link = linkDestinations_.extract(from)) {
      link.key() = to;
      linkDestinations_.insert(std::move(link));
    }
  }
  // The next reference look-ups of `path` (by path) fail with these codes.
  MemoryStore& failReferences(const std::string& path, std::deque<int> codes) {
    referenceFailures_[path] = std::move(codes);
    return *this;
  }
  std::map<std::string, uint32_t> flagWords;
  std::map<std::string, macfs::FinderInfo> finderInfos;
  bool keepFinderInfo = false;  // setFinderInfo stores what it is given in finderInfos
  std::map<std::string, macfs::Timestamp> backupDates;  // what setBackupDate wrote
  uint32_t refusedBits = 0;  // setFlags refuses a word holding any of these with EPERM
  std::set<std::string> refusedChanges;  // kinds of change ("chmod", "created", ...) refused with 45
  std::vector<std::string> calls;  // the POSIX changes made, as "chmod /p 644"
  std::set<std::string> missingFolders;  // folders that creation inside them finds missing

  // The next look-ups of `path` fail with these codes, one each, before it answers again.
  MemoryStore& failNext(const std::string& path, std::deque<int> codes) {
    failures_[path] = std::move(codes);
    return *this;
  }
  int lookUps(const std::string& path) const {
    auto it = lookUps_.find(path);
    return it == lookUps_.end() ? 0 : it->second;
  }
  bool contains(const std::string& path) const { return items_.count(path) != 0; }
  uint32_t permissions(const std::string& path) const { return items_.at(path).mode & 07777; }

  macfs::Result<macfs::ItemStatus> itemStatus(const std::string& path) override {
    ++lookUps_[path];
    if (auto f = failures_.find(path); f != failures_.end() && !f->second.empty()) {
      int code = f->second.front();
      f->second.pop_front();
      return macfs::Failure{code};
    }
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    macfs::ItemStatus s = it->second;
    s.device = deviceOf(path);
    return s;
  }
  uint64_t deviceOf(const std::string& path) const {
    return !otherVolume.empty() && macfs::isAtOrBeneath(path, otherVolume) ? 2 : 1;
  }
  macfs::Result<std::string> linkDestination(const std::string& path) override {
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    if (it->second.kind != macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinEINVAL};
    return linkDestinations_.at(path);
  }
  macfs::Status createDirectory(const std::string& path, uint32_t permissions) override {
    if (contains(path)) return macfs::Failure{kDarwinEEXIST};
    if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
    add(path, macfs::ItemKind::Directory);
    items_[path].mode = 0040000 | (permissions & 07777);
    return macfs::Done{};
  }

  macfs::Result<macfs::ItemRef> referenceForPath(const std::string& path) override {
    if (auto f = referenceFailures_.find(path); f != referenceFailures_.end() && !f->second.empty()) {
      int code = f->second.front();
      f->second.pop_front();
      return macfs::Failure{code};
    }
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kFileNotFoundErr};
    macfs::ItemRef ref;
    std::memcpy(ref.bytes.data(), &it->second.inode, 8);
    return ref;
  }
  macfs::Result<macfs::ItemRef> referenceForChild(const macfs::ItemRef& parent, const std::string& name) override {
    auto folder = pathForReference(parent);
    if (!folder) return macfs::Failure{folder.error()};
    children.push_back(name);
    return referenceForPath(*folder == "/" ? "/" + name : *folder + "/" + name);
  }
  macfs::Result<std::string> pathForReference(const macfs::ItemRef& ref) override {
    if (ref.isNull()) return macfs::Failure{kParamErr};
    uint64_t inode;
    std::memcpy(&inode, ref.bytes.data(), 8);
    for (const auto& [path, s] : items_)
      if (s.inode == inode) return path;
    return macfs::Failure{kFileNotFoundErr};
  }
  macfs::Result<bool> sameItem(const macfs::ItemRef& a, const macfs::ItemRef& b) override {
    if (a.isNull() || b.isNull()) return macfs::Failure{kParamErr};
    return a == b;
  }
  std::vector<std::string> children;  // the names asked of referenceForChild

  macfs::Result<macfs::MountedVolume> volumeContaining(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    macfs::MountedVolume v;
    v.refNum = -100;
    v.device = 1;
    v.mountPoint = "/";
    if (auto root = items_.find("/"); root != items_.end()) v.rootInode = root->second.inode;
    return v;
  }
  macfs::Result<macfs::VolumeStatus> volumeStatus(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    macfs::VolumeStatus v;
    v.fsTypeName = "memfs";
    v.mountPoint = volumeMountPoint;
    v.formatCapabilities = volumeCapabilities;
    return v;
  }
  std::optional<std::pair<uint32_t, uint32_t>> volumeCapabilities;
  std::string volumeMountPoint;  // what statfs names as the mount point

  // Volume facts of every path (an unknown path: 2), a mount table (a mountinfo fixture)
  // and the unmounts asked for, with the code each answers (`unmountCode`, 0 by default).
  // With a mount table, the mount of the facts is the table's deepest mount holding the path.
  macfs::Result<VolumeFacts> volumeFacts(const std::string& path) override {
    if (!items_.count(path)) return macfs::Failure{2};
    VolumeFacts f = facts;
    size_t best = 0;
    const auto table = mountTable();
    for (const auto& m : table.entries()) {
      const bool holds = m.mountPoint == "/" || path == m.mountPoint || path.rfind(m.mountPoint + "/", 0) == 0;
      if (!holds || m.mountPoint.size() < best) continue;
      best = m.mountPoint.size();
      f.mountPoint = m.mountPoint;
      f.source = m.source;
      f.fsType = m.fsType;
      f.root = m.root;
      f.options = m.mountOptions + "," + m.superOptions;
    }
    return f;
  }
  macfs::MountTable mountTable() override { return macfs::MountTable::parse(mountInfo); }
  std::optional<BlockDeviceStack> stack;  // beneath every device
  std::optional<BlockDeviceStack> deviceStack(const std::string&) override { return stack; }

  // Snapshots: volumes in `snapshotVolumes` have them; names per volume, mounts by folder;
  // `snapshotDeleteCode` makes every deletion fail with it.
  std::set<std::string> snapshotVolumes;
  std::map<std::string, std::vector<std::string>> snapshots;
  std::map<std::string, std::pair<std::string, std::string>> snapshotMounts;  // folder -> volume, name
  int snapshotDeleteCode = 0;
  macfs::Result<bool> isSnapshotCapableVolume(const std::string& volume) override {
    if (!items_.count(volume)) return macfs::Failure{2};
    return snapshotVolumes.count(volume) != 0;
  }
  macfs::Result<std::vector<std::string>> snapshotNames(const std::string& volume) override {
    if (!snapshotVolumes.count(volume)) return macfs::Failure{45};
    return snapshots[volume];
  }
  macfs::Status createSnapshot(const std::string& volume, const std::string& name) override {
    if (!snapshotVolumes.count(volume)) return macfs::Failure{45};
    auto& names = snapshots[volume];
    if (std::find(names.begin(), names.end(), name) != names.end()) return macfs::Failure{17};
    names.push_back(name);
    return macfs::Done{};
  }
  macfs::Status deleteSnapshot(const std::string& volume, const std::string& name) override {
    if (snapshotDeleteCode) return macfs::Failure{snapshotDeleteCode};
    auto& names = snapshots[volume];
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return macfs::Failure{2};
    names.erase(it);
    return macfs::Done{};
  }
  macfs::Status mountSnapshot(const std::string& volume, const std::string& name, const std::string& at) override {
    auto& names = snapshots[volume];
    if (std::find(names.begin(), names.end(), name) == names.end()) return macfs::Failure{2};
    snapshotMounts[at] = {volume, name};
    return macfs::Done{};
  }
  macfs::Status detachMount(const std::string& at) override {
    if (!snapshotMounts.erase(at)) return macfs::Failure{22};
    return macfs::Done{};
  }
  macfs::Status removeEmptyFolder(const std::string& path) override {
    if (!items_.count(path)) return macfs::Failure{2};
    auto next = items_.lower_bound(path + "/");
    if (next != items_.end() && next->first.starts_with(path + "/")) return macfs::Failure{66};  // ENOTEMPTY
    items_.erase(path);
    return macfs::Done{};
  }
  bool exists(const std::string& path) const { return items_.count(path) != 0; }
  macfs::Status unmountVolume(const std::string& mountPoint) override {
    unmounts.push_back(mountPoint);
    if (unmountCode) return macfs::Failure{unmountCode};
    return macfs::Done{};
  }
  VolumeFacts facts;
  std::string mountInfo;
  std::vector<std::string> unmounts;
  int unmountCode = 0;

  macfs::Status changeOwner(const std::string& path, uint32_t user, uint32_t group) override {
    return change(path, "lchown " + path + " " + std::to_string(user) + " " + std::to_string(group));
  }
  macfs::Status makeHardLink(const std::string& existing, const std::string& newPath) override {
    return change(existing, "link " + existing + " " + newPath);
  }
  macfs::Status changeMode(const std::string& path, uint32_t mode) override {
    auto done = change(path, "chmod " + path + " " + std::to_string(mode));
    if (done) setMode(path, mode & 07777);
    return done;
  }
  macfs::Result<macfs::ItemMetadata> metadata(const macfs::Item& item, macfs::LinkMode) override {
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
  macfs::Status setCreationDate(const macfs::Item& item, const macfs::Timestamp&, macfs::LinkMode) override {
    return change(*item.path(), "created " + *item.path());
  }
  macfs::Status setBackupDate(const macfs::Item& item, const macfs::Timestamp& date, macfs::LinkMode) override {
    auto done = change(*item.path(), "backup " + *item.path());
    if (done) backupDates[*item.path()] = date;
    return done;
  }
  macfs::Status setFinderInfo(const macfs::Item& item, const macfs::FinderInfo& info, macfs::LinkMode) override {
    auto done = change(*item.path(), "finderinfo " + *item.path());
    if (done && keepFinderInfo) finderInfos[*item.path()] = info;
    return done;
  }
  macfs::Result<std::string> kindString(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    return std::string(s->kind == macfs::ItemKind::Directory ? "folder" : "document");
  }
  std::string kindForExtension(const std::string& extension) override {
    return extension.empty() ? "document" : extension + " document";
  }
  macfs::Result<uint32_t> flags(const macfs::Item& item, macfs::LinkMode) override {
    return flagWords[*item.path()];
  }
  macfs::Status setFlags(const macfs::Item& item, uint32_t flags, macfs::LinkMode) override {
    const std::string& path = *item.path();
    calls.push_back("chflags " + path + " " + std::to_string(flags));
    if (!items_.count(path)) return macfs::Failure{kDarwinENOENT};
    if (flags & refusedBits) return macfs::Failure{kDarwinEPERM};
    flagWords[path] = flags;
    return macfs::Done{};
  }

  // ---- Catalog items: entry counts from the paths, resource forks by path, folders listed
  // in name order.
  std::map<std::string, uint64_t> resourceForks;
  uint8_t access = 7;
  macfs::Result<uint32_t> entryCount(const std::string& path) override {
    auto names = childrenOf(path);
    if (!names) return macfs::Failure{names.error()};
    return uint32_t(names->size());
  }
  macfs::Result<uint8_t> userAccess(const std::string& path) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    return access;
  }
  macfs::Result<macfs::ForkSizes> resourceForkSizes(const std::string& path) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    auto it = resourceForks.find(path);
    const uint64_t size = it == resourceForks.end() ? 0 : it->second;
    return macfs::ForkSizes{size, size};
  }
  macfs::Status setItemTimes(const std::string& path, const std::optional<macfs::Timestamp>&,
                             const std::optional<macfs::Timestamp>&) override {
    return change(path, "times " + path);
  }
  macfs::Result<std::unique_ptr<macfs::FolderCursor>> openFolder(const std::string& path) override {
    auto names = childrenOf(path);
    if (!names) return macfs::Failure{names.error()};
    struct Cursor : macfs::FolderCursor {
      std::vector<std::string> names;
      size_t next_ = 0;
      macfs::FolderTimes at;
      macfs::Result<std::optional<std::string>> next() override {
        if (next_ == names.size()) return std::optional<std::string>();
        return std::optional<std::string>(names[next_++]);
      }
      macfs::Result<macfs::FolderTimes> times() override { return at; }
    };
    auto cursor = std::make_unique<Cursor>();
    cursor->names = std::move(*names);
    return std::unique_ptr<macfs::FolderCursor>(std::move(cursor));
  }

  // ---- Change watching: sets over `watches`, through which a test reports changes.
  std::shared_ptr<MemoryWatches> watches = std::make_shared<MemoryWatches>();
  std::unique_ptr<macfs::WatchSet> newWatchSet() override { return watches->newSet(); }

  // ---- Attributes under client names (the resource fork among them), access control lists ----
  // Each item's attributes in the order they were first written.
  std::map<std::string, std::vector<std::pair<std::string, Bytes>>> attributes;
  // The next attribute writes and removals of a path fail with these codes, one each (0: no failure).
  std::map<std::string, std::deque<int>> attributeWriteFailures;
  std::map<std::string, macfs::ItemAcl> acls;
  int aclRemovalFailure = 0;  // removeAcl fails with this code when set

  macfs::Result<std::vector<std::string>> attributeNames(const macfs::Item& item, macfs::LinkMode) override {
    if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
    std::vector<std::string> names;
    for (const auto& [name, value] : attributes[*item.path()]) names.push_back(name);
    return names;
  }
  macfs::Result<Bytes> attribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) override {
    if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
    for (const auto& [n, value] : attributes[*item.path()])
      if (n == name) return value;
    return macfs::Failure{kDarwinENOATTR};
  }
  macfs::Status setAttribute(const macfs::Item& item, const std::string& name, const Bytes& value,
                             macfs::LinkMode) override {
    if (auto failed = attributeWriteFailure(*item.path())) return macfs::Failure{failed};
    auto& list = attributes[*item.path()];
    for (auto& [n, v] : list)
      if (n == name) return v = value, macfs::Status(macfs::Done{});
    list.emplace_back(name, value);
    return macfs::Done{};
  }
  macfs::Status removeAttribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) override {
    if (auto failed = attributeWriteFailure(*item.path())) return macfs::Failure{failed};
    auto& list = attributes[*item.path()];
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
    if (it == list.end()) return macfs::Failure{kDarwinENOATTR};
    list.erase(it);
    return macfs::Done{};
  }
  macfs::Result<std::optional<Bytes>> resourceForkValue(const macfs::Item& item, macfs::LinkMode mode) override {
    auto value = attribute(item, macfs::kResourceForkName, mode);
    if (!value)
      return value.error() == kDarwinENOATTR ? macfs::Result<std::optional<Bytes>>(std::nullopt)
                                             : macfs::Failure{value.error()};
    return std::optional<Bytes>(*value);
  }
  macfs::Status setResourceForkValue(const macfs::Item& item, const Bytes& value, macfs::LinkMode mode) override {
    return setAttribute(item, macfs::kResourceForkName, value, mode);
  }
  macfs::Status removeResourceForkValue(const macfs::Item& item, macfs::LinkMode mode) override {
    return removeAttribute(item, macfs::kResourceForkName, mode);
  }
  macfs::Result<macfs::ItemAcl> acl(const macfs::Item& item, macfs::LinkMode) override {
    auto s = itemStatus(*item.path());
    if (!s) return macfs::Failure{s.error()};
    macfs::ItemAcl a = acls[*item.path()];
    a.isDirectory = s->kind == macfs::ItemKind::Directory;
    return a;
  }
  macfs::Status setAclText(const macfs::Item& item, const std::string& text, macfs::LinkMode) override {
    if (!contains(*item.path())) return macfs::Failure{kDarwinENOENT};
    acls[*item.path()].text = text;
    return macfs::Done{};
  }
  macfs::Status removeAcl(const macfs::Item& item, macfs::LinkMode) override {
    calls.push_back("removeAcl " + *item.path());
    if (aclRemovalFailure) return macfs::Failure{aclRemovalFailure};
    acls.erase(*item.path());
    return macfs::Done{};
  }
  macfs::Status removeAclText(const macfs::Item& item, macfs::LinkMode) override {
    calls.push_back("removeAclText " + *item.path());
    if (aclRemovalFailure) return macfs::Failure{aclRemovalFailure};
    if (auto it = acls.find(*item.path()); it != acls.end()) it->second.text.reset();
    return macfs::Done{};
  }

  // ---- Change history: one scripted journal for every path; none keeps no history ----
  std::optional<macfs::HistorySpan> history;
  std::optional<macfs::HistorySpan> changeHistory(const std::string&, std::optional<uint64_t> after) override {
    if (!history) return std::nullopt;
    macfs::HistorySpan span = *history;
    span.records.clear();
    if (after)
      for (const auto& r : history->records)
        if (r.id > *after && r.id <= span.lastID) span.records.push_back(r);
    return span;
  }

  bool asRoot = false;
  // Refusals of the access tests, by path and test; every other test of an item passes.
  std::map<std::pair<std::string, macfs::AccessTest>, int> accessRefusals;
  bool runsAsRoot() override { return asRoot; }
  macfs::Status checkAccess(const std::string& path, macfs::AccessTest test) override {
    calls.push_back("access " + path);
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    if (auto r = accessRefusals.find({path, test}); r != accessRefusals.end()) return macfs::Failure{r->second};
    return macfs::Done{};
  }

  // ---- Folder entries, file data, new files and links: data by path; a new file or link
  // on a name already taken by a folder (or, for a link, by anything) is refused.
  std::map<std::string, Bytes> fileData;
  std::map<std::string, uint32_t> createdPermissions;  // of each createFile
  macfs::Result<std::vector<std::string>> folderEntries(const std::string& path) override {
    return childrenOf(path);
  }
  macfs::Result<Bytes> fileContents(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    if (s->kind == macfs::ItemKind::Directory) return macfs::Failure{kDarwinEISDIR};
    return fileData[path];
  }
  macfs::Status createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) override {
    calls.push_back("create " + path);
    if (auto it = items_.find(path); it != items_.end() && it->second.kind == macfs::ItemKind::Directory)
      return macfs::Failure{kDarwinEISDIR};
    if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
    add(path, macfs::ItemKind::File);
    linkDestinations_.erase(path);
    fileData[path] = bytes;
    createdPermissions[path] = permissions;
    return macfs::Done{};
  }
  macfs::Status createSymbolicLink(const std::string& path, const std::string& text) override {
    calls.push_back("symlink " + path);
    if (contains(path)) return macfs::Failure{kDarwinEEXIST};
    if (!parentExists(path)) return macfs::Failure{kDarwinENOENT};
    addLink(path, text);
    return macfs::Done{};
  }


  // ---- Whole items and trees: removal, listing, copy and rename over the paths. A folder
  // given a mode with setMode lists only while its owner read bit is set; an item with an
  // immutable flag cannot be removed or renamed; a folder that keeps contents cannot be
  // removed either. A rename takes the flags and the ACL along.
  // A folder whose tree is a second volume (device 2): a rename into or out of it answers
  // 18 (EXDEV). Empty: one volume.
  std::string otherVolume;
  int systemToolStatus = 0;      // what "/bin/rm" exits with; 0 removes the tree
  std::set<std::string> unremovable;  // items a removal refuses (13, EACCES)
  int renameFailure = 0;         // renameItem fails with this code when set
  MemoryStore& setMode(const std::string& path, uint32_t mode) {
    items_.at(path).mode = (items_.at(path).kind == macfs::ItemKind::Directory ? 0040000 : 0100000) | mode;
    return *this;
  }
  macfs::Status removeItem(const std::string& path) override {
    calls.push_back("remove " + path);
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    int failure = removeBeneath(path);
    if (failure) return macfs::Failure{failure};
    return macfs::Done{};
  }
  // ---- Held folders: a held folder is its path.
  struct HeldPath : macfs::HeldFolder {
    std::string path;
    std::string entryPath(const std::string& name) const override { return path + "/" + name; }
  };
  static const std::string& heldPath(const macfs::HeldFolder& f) { return static_cast<const HeldPath&>(f).path; }
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolder(const std::string& path) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    if (items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
    auto held = std::make_unique<HeldPath>();
    held->path = path;
    return std::unique_ptr<macfs::HeldFolder>(std::move(held));
  }
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolderEntry(const macfs::HeldFolder& folder,
                                                                    const std::string& name) override {
    const std::string path = folder.entryPath(name);
    if (contains(path) && items_.at(path).kind == macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinELOOP};
    return holdFolder(path);
  }
  macfs::Result<std::vector<std::string>> heldFolderNames(const macfs::HeldFolder& folder) override {
    return childrenOf(heldPath(folder));
  }
  macfs::Status removeHeldEntry(const macfs::HeldFolder& folder, const std::string& name, bool isFolder) override {
    const std::string path = folder.entryPath(name);
    calls.push_back("remove entry " + path);
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    const bool folderThere = items_.at(path).kind == macfs::ItemKind::Directory;
    if (folderThere != isFolder) return macfs::Failure{isFolder ? kDarwinENOTDIR : kDarwinEPERM};
    if (isFolder && !childrenOf(path)->empty()) return macfs::Failure{kDarwinENOTEMPTY};
    if (flagWords[path] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return macfs::Failure{kDarwinEPERM};
    items_.erase(path);
    flagWords.erase(path);
    return macfs::Done{};
  }
  // ---- Exchanges: only items without anything beneath them swap here.
  macfs::Status exchangeItems(const std::string& a, const std::string& b) override {
    calls.push_back("exchange " + a + " " + b);
    if (!contains(a) || !contains(b)) return macfs::Failure{kDarwinENOENT};
    std::swap(items_.at(a), items_.at(b));
    return macfs::Done{};
  }
  macfs::Result<uint64_t> inodeOfDescriptor(int) override { return macfs::Failure{kDarwinEBADF}; }
  // Paths in name order; a folder beneath that cannot be listed hides what it holds, and
  // ends a listing walk.
  macfs::Result<std::vector<std::string>> subpathsOfTree(const std::string& path, macfs::TreeWalk walk) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    if (items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
    if (!listable(path)) return macfs::Failure{kDarwinEACCES};
    std::vector<std::string> out;
    for (const auto& [p, s] : items_) {
      if (!macfs::isBeneath(p, path)) continue;
      bool hidden = false;  // beneath a folder that cannot be listed
      for (std::string up = macfs::splitPath(p).parent; up != path && macfs::isBeneath(up, path);
           up = macfs::splitPath(up).parent)
        hidden = hidden || !listable(up);
      if (hidden && walk == macfs::TreeWalk::Listing) return macfs::Failure{kDarwinEACCES};
      if (!hidden) out.push_back(p.substr(path.size() + 1));
    }
    return out;
  }
  macfs::Result<std::vector<std::string>> copyItem(const std::string& from, const std::string& to) override {
    calls.push_back("copy " + from + " " + to);
    if (!contains(from)) return macfs::Failure{kDarwinENOENT};
    if (contains(to)) return macfs::Failure{kDarwinEEXIST};
    std::vector<std::string> made;
    for (auto [p, s] : std::map<std::string, macfs::ItemStatus>(items_)) {
      if (p != from && !macfs::isBeneath(p, from)) continue;
      const std::string relative = p == from ? "" : p.substr(from.size() + 1);
      const std::string there = relative.empty() ? to : to + "/" + relative;
      s.inode = ++lastInode_;
      items_[there] = s;
      if (auto link = linkDestinations_.find(p); link != linkDestinations_.end()) linkDestinations_[there] = link->second;
      made.push_back(relative);
    }
    return made;
  }
  macfs::Status renameItem(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    if (renameFailure) return macfs::Failure{renameFailure};
    if (!contains(from)) return macfs::Failure{kDarwinENOENT};
    if (contains(to)) return macfs::Failure{kDarwinEEXIST};
    if (deviceOf(from) != deviceOf(to)) return macfs::Failure{kDarwinEXDEV};
    if (flagWords[from] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return macfs::Failure{kDarwinEPERM};
    for (auto [p, s] : std::map<std::string, macfs::ItemStatus>(items_))
      if (macfs::isBeneath(p, from)) moveWithMetadata(p, to + p.substr(from.size()));
    moveWithMetadata(from, to);
    return macfs::Done{};
  }
  int removeWithSystemTool(const std::string& path) override {
    calls.push_back("rm " + path);
    if (systemToolStatus == 0) {
      for (auto it = items_.begin(); it != items_.end();)
        it = it->first == path || macfs::isBeneath(it->first, path) ? items_.erase(it) : std::next(it);
    }
    return systemToolStatus;
  }
  // Forks: the fork operations are tested on real files (the Linux store); here they fail.
  macfs::Result<UniqueFd> openDataFork(const macfs::Item&, bool) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<UniqueFd> openFileAtPath(const std::string&, int) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<UniqueFd> createFileAtPath(const std::string&, uint32_t, bool) override {
    return macfs::Failure{kDarwinENOTSUP};
  }
  macfs::Result<UniqueFd> memoryFile(const Bytes&) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<uint64_t> readForkAt(int, uint64_t, uint8_t*, size_t, size_t, macfs::ReadFrom) override {
    return macfs::Failure{kDarwinENOTSUP};
  }
  macfs::Result<uint64_t> writeForkAt(int, uint64_t, std::span<const uint8_t>) override {
    return macfs::Failure{kDarwinENOTSUP};
  }
  macfs::Status preallocateFork(int, uint64_t, uint64_t) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<uint64_t> copyForkRange(int, int, uint64_t, uint64_t) override {
    return macfs::Failure{kDarwinENOTSUP};
  }
  bool onOneFileSystem(int, int) override { return false; }

  // ---- Item contents: the data of files by path, read back in pieces of at most `readPiece`
  // bytes; a file without an entry is empty.
  std::map<std::string, Bytes> contents;
  size_t readPiece = 3;
  std::map<std::string, int> contentReadFailures;  // reads of a path's data fail with this code
  // The status of an item, to set its fields.
  macfs::ItemStatus& status(const std::string& path) { return items_.at(path); }
  // A file holding `data`, its size set to match.
  MemoryStore& addFile(const std::string& path, const std::string& data) {
    add(path, macfs::ItemKind::File);
    contents[path] = Bytes(data.begin(), data.end());
    items_[path].size = data.size();
    return *this;
  }
  macfs::Result<std::unique_ptr<macfs::ContentReader>> openContents(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    if (s->kind == macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinELOOP};
    if (s->kind != macfs::ItemKind::File) return macfs::Failure{kDarwinEINVAL};
    struct Reader : macfs::ContentReader {
      Bytes data;
      size_t at = 0, piece = 1;
      int failure = 0;
      macfs::Result<size_t> read(uint8_t* buffer, size_t size) override {
        if (failure) return macfs::Failure{failure};
        const size_t n = std::min({size, piece, data.size() - at});
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
      }
    };
    auto reader = std::make_unique<Reader>();
    reader->data = contents[path];
    reader->piece = readPiece;
    if (auto f = contentReadFailures.find(path); f != contentReadFailures.end()) reader->failure = f->second;
    return std::unique_ptr<macfs::ContentReader>(std::move(reader));
  }

  // ---- Working folder: a path of the store; only folders can be entered.
  std::string workingFolder = "/";
  macfs::Result<std::string> currentFolder() override { return workingFolder; }
  macfs::Status changeCurrentFolder(const std::string& path) override {
    auto s = itemStatus(path);
    if (!s) return macfs::Failure{s.error()};
    if (s->kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
    workingFolder = path;
    return macfs::Done{};
  }

  // ---- Socket sweep: items beneath the folder whose mode says socket or FIFO go.
  macfs::Result<uint32_t> removeSocketsAndPipes(const std::string& path) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    if (items_.at(path).kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
    uint32_t removed = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      const uint32_t type = it->second.mode & 0170000;
      if (macfs::isBeneath(it->first, path) && (type == 0140000 || type == 0010000)) {
        it = items_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  // ---- Trash: the folder "/Trash"; a locked item, or one with ACL text, is refused (1,
  // EPERM), and so is a path of `trashFailures` with its code.
  std::map<std::string, int> trashFailures;
  macfs::Result<std::string> moveToTrash(const std::string& path) override {
    calls.push_back("trash " + path);
    if (auto f = trashFailures.find(path); f != trashFailures.end()) return macfs::Failure{f->second};
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    auto acl = acls.find(path);
    if ((flagWords[path] & macfs::kUserImmutable) || (acl != acls.end() && acl->second.text))
      return macfs::Failure{kDarwinEPERM};
    std::string there = "/Trash/" + macfs::splitPath(path).leaf;
    while (contains(there)) there += "+";
    moveWithMetadata(path, there);
    return there;
  }

  // ---- Archive tools: the member lists of archives by path; each tool run is `tool` called
  // at once with its arguments and folder (its exit status), and none starts without one.
  std::map<std::string, std::vector<macfs::ZipMember>> zipMemberLists;
  std::function<int(const std::vector<std::string>&, const std::string&)> tool;
  macfs::Result<std::vector<macfs::ZipMember>> zipMembers(const std::string& path) override {
    auto it = zipMemberLists.find(path);
    if (it == zipMemberLists.end()) return macfs::Failure{contains(path) ? kDarwinEINVAL : kDarwinENOENT};
    return it->second;
  }
  std::unique_ptr<macfs::ToolRun> startTool(const std::vector<std::string>& argv, const std::string& folder) override {
    std::string line = "tool";
    for (const auto& a : argv) line += " " + a;
    calls.push_back(line);
    if (!tool) return nullptr;
    struct Finished final : macfs::ToolRun {
      int status;
      explicit Finished(int s) : status(s) {}
      int wait() override { return status; }
    };
    return std::make_unique<Finished>(tool(argv, folder));
  }

  // ---- Mount roots: the paths a test names.
  std::set<std::string> mountRoots;
  macfs::Result<bool> isMountRoot(const std::string& path) override {
    if (!contains(path)) return macfs::Failure{kDarwinENOENT};
    return mountRoots.count(path) != 0;
  }

 private:
  // Moves an item with its flags and ACL.
  void moveWithMetadata(const std::string& from, const std::string& to) {
    rename(from, to);
    if (auto f = flagWords.extract(from)) flagWords[to] = f.mapped();
    if (auto a = acls.extract(from)) acls[to] = a.mapped();
  }
  macfs::Result<std::vector<std::string>> childrenOf(const std::string& folder) {
    auto it = items_.find(folder);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    if (it->second.kind != macfs::ItemKind::Directory) return macfs::Failure{kDarwinENOTDIR};
    std::vector<std::string> names;
    for (const auto& [path, s] : items_)
      if (path != folder && macfs::splitPath(path).parent == folder) names.push_back(macfs::splitPath(path).leaf);
    return names;
  }
  // A parent that was never added counts as there (folders need not exist here), unless it
  // is listed as missing.
  bool parentExists(const std::string& path) const { return !missingFolders.count(macfs::splitPath(path).parent); }

  bool listable(const std::string& folder) const {
    const uint32_t mode = items_.at(folder).mode;
    return (mode & 0170000) == 0 || (mode & 0400);
  }
  // Removes what it can beneath and at `path`, contents first; the first failure's code.
  int removeBeneath(const std::string& path) {
    const auto& s = items_.at(path);
    if (flagWords[path] & (macfs::kUserImmutable | macfs::kSystemImmutable)) return kDarwinEPERM;
    if (unremovable.count(path)) return kDarwinEACCES;
    if (s.kind == macfs::ItemKind::Directory) {
      if (!listable(path)) return kDarwinEACCES;
      int failure = 0;
      std::vector<std::string> inside;
      for (const auto& [p, st] : items_)
        if (macfs::splitPath(p).parent == path && p != path) inside.push_back(p);
      for (const auto& p : inside)
        if (int f = removeBeneath(p); f && !failure) failure = f;
      if (failure) return failure;
    }
    items_.erase(path);
    flagWords.erase(path);
    return 0;
  }
  int attributeWriteFailure(const std::string& path) {
    auto f = attributeWriteFailures.find(path);
    if (f == attributeWriteFailures.end() || f->second.empty()) return 0;
    const int code = f->second.front();
    f->second.pop_front();
    return code;
  }
  std::map<std::string, macfs::ItemStatus> items_;
  std::map<std::string, std::string> linkDestinations_;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, int> lookUps_;
  std::map<std::string, std::deque<int>> referenceFailures_;
  uint64_t lastInode_ = 100;

  macfs::Status change(const std::string& path, std::string call) {
    const std::string kind = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    if (!items_.count(path)) return macfs::Failure{kDarwinENOENT};
    if (refusedChanges.count(kind)) return macfs::Failure{kDarwinENOTSUP};
    return macfs::Done{};
  }
};

}  // namespace ha::test
