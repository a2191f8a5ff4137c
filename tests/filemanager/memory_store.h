#pragma once
// An in-memory item store for the logic of operations: items by path, each with its kind,
// symbolic links with their text, and look-ups that fail on purpose. Folders need not exist
// for the items in them. A reference holds the item's number (its inode) in its first 8
// bytes; flags are a word per path (a link's own); every item is on one volume mounted at "/".
// Its code is in memory_store.cpp, compiled once into the test support library.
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
  MemoryStore& add(const std::string& path, macfs::ItemKind kind);
  MemoryStore& addLink(const std::string& path, const std::string& destination);
  // A second name of the item at `existing`, as a hard link gives.
  MemoryStore& addHardLink(const std::string& path, const std::string& existing);
  // Moves an item; its references follow it.
  void rename(const std::string& from, const std::string& to);
  // The next reference look-ups of `path` (by path) fail with these codes.
  MemoryStore& failReferences(const std::string& path, std::deque<int> codes);
  std::map<std::string, uint32_t> flagWords;
  std::map<std::string, macfs::FinderInfo> finderInfos;
  bool keepFinderInfo = false;  // setFinderInfo stores what it is given in finderInfos
  std::map<std::string, macfs::Timestamp> backupDates;  // what setBackupDate wrote
  uint32_t refusedBits = 0;  // setFlags refuses a word holding any of these with EPERM
  std::set<std::string> refusedChanges;  // kinds of change ("chmod", "created", ...) refused with 45
  std::vector<std::string> calls;  // the POSIX changes made, as "chmod /p 644"
  std::set<std::string> missingFolders;  // folders that creation inside them finds missing

  // The next look-ups of `path` fail with these codes, one each, before it answers again.
  MemoryStore& failNext(const std::string& path, std::deque<int> codes);
  int lookUps(const std::string& path) const;
  bool contains(const std::string& path) const { return items_.count(path) != 0; }
  uint32_t permissions(const std::string& path) const { return items_.at(path).mode & 07777; }

  macfs::Result<macfs::ItemStatus> itemStatus(const std::string& path) override;
  uint64_t deviceOf(const std::string& path) const;
  macfs::Result<std::string> linkDestination(const std::string& path) override;
  macfs::Status createDirectory(const std::string& path, uint32_t permissions) override;

  macfs::Result<macfs::ItemRef> referenceForPath(const std::string& path) override;
  macfs::Result<macfs::ItemRef> referenceForChild(const macfs::ItemRef& parent, const std::string& name) override;
  macfs::Result<std::string> pathForReference(const macfs::ItemRef& ref) override;
  macfs::Result<bool> sameItem(const macfs::ItemRef& a, const macfs::ItemRef& b) override;
  std::vector<std::string> children;  // the names asked of referenceForChild

  macfs::Result<macfs::MountedVolume> volumeContaining(const std::string& path) override;
  macfs::Result<macfs::VolumeStatus> volumeStatus(const std::string& path) override;
  std::optional<std::pair<uint32_t, uint32_t>> volumeCapabilities;
  std::string volumeMountPoint;  // what statfs names as the mount point

  // Volume facts of every path (an unknown path: 2), a mount table (a mountinfo fixture)
  // and the unmounts asked for, with the code each answers (`unmountCode`, 0 by default).
  // With a mount table, the mount of the facts is the table's deepest mount holding the path.
  macfs::Result<VolumeFacts> volumeFacts(const std::string& path) override;
  macfs::MountTable mountTable() override { return macfs::MountTable::parse(mountInfo); }
  std::optional<BlockDeviceStack> stack;  // beneath every device
  std::optional<BlockDeviceStack> deviceStack(const std::string&) override { return stack; }

  // Snapshots: volumes in `snapshotVolumes` have them; names per volume, mounts by folder;
  // `snapshotDeleteCode` makes every deletion fail with it.
  std::set<std::string> snapshotVolumes;
  std::map<std::string, std::vector<std::string>> snapshots;
  std::map<std::string, std::pair<std::string, std::string>> snapshotMounts;  // folder -> volume, name
  int snapshotDeleteCode = 0;
  macfs::Result<bool> isSnapshotCapableVolume(const std::string& volume) override;
  macfs::Result<std::vector<std::string>> snapshotNames(const std::string& volume) override;
  macfs::Status createSnapshot(const std::string& volume, const std::string& name) override;
  macfs::Status deleteSnapshot(const std::string& volume, const std::string& name) override;
  macfs::Status mountSnapshot(const std::string& volume, const std::string& name, const std::string& at) override;
  macfs::Status detachSnapshotMount(const std::string& volume, const std::string& name,
                                    const std::string& at) override;
  macfs::Status removeEmptyFolder(const std::string& path) override;
  bool exists(const std::string& path) const { return items_.count(path) != 0; }
  macfs::Status unmountVolume(const std::string& mountPoint) override;
  VolumeFacts facts;
  std::string mountInfo;
  std::vector<std::string> unmounts;
  int unmountCode = 0;

  macfs::Status changeOwner(const std::string& path, uint32_t user, uint32_t group) override;
  macfs::Status makeHardLink(const std::string& existing, const std::string& newPath) override;
  macfs::Status changeMode(const std::string& path, uint32_t mode) override;
  macfs::Result<macfs::ItemMetadata> metadata(const macfs::Item& item, macfs::LinkMode) override;
  macfs::Status setCreationDate(const macfs::Item& item, const macfs::Timestamp&, macfs::LinkMode) override;
  macfs::Status setBackupDate(const macfs::Item& item, const macfs::Timestamp& date, macfs::LinkMode) override;
  macfs::Status setFinderInfo(const macfs::Item& item, const macfs::FinderInfo& info, macfs::LinkMode) override;
  macfs::Result<std::string> kindString(const std::string& path) override;
  std::string kindForExtension(const std::string& extension) override;
  macfs::Result<uint32_t> flags(const macfs::Item& item, macfs::LinkMode) override;
  macfs::Status setFlags(const macfs::Item& item, uint32_t flags, macfs::LinkMode) override;

  // ---- Catalog items: entry counts from the paths, resource forks by path, folders listed
  // in name order.
  std::map<std::string, uint64_t> resourceForks;
  uint8_t access = 7;
  macfs::Result<uint32_t> entryCount(const std::string& path) override;
  macfs::Result<uint8_t> userAccess(const std::string& path) override;
  macfs::Result<macfs::ForkSizes> resourceForkSizes(const std::string& path) override;
  macfs::Status setItemTimes(const std::string& path, const std::optional<macfs::Timestamp>&,
                             const std::optional<macfs::Timestamp>&) override {
    return change(path, "times " + path);
  }
  macfs::Result<std::unique_ptr<macfs::FolderCursor>> openFolder(const std::string& path) override;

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

  macfs::Result<std::vector<std::string>> attributeNames(const macfs::Item& item, macfs::LinkMode) override;
  macfs::Result<Bytes> attribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) override;
  macfs::Status setAttribute(const macfs::Item& item, const std::string& name, const Bytes& value,
                             macfs::LinkMode) override {
    if (auto failed = attributeWriteFailure(*item.path())) return macfs::Failure{failed};
    auto& list = attributes[*item.path()];
    for (auto& [n, v] : list)
      if (n == name) return v = value, macfs::Status(macfs::Done{});
    list.emplace_back(name, value);
    return macfs::Done{};
  }
  macfs::Status removeAttribute(const macfs::Item& item, const std::string& name, macfs::LinkMode) override;
  macfs::Result<std::optional<Bytes>> resourceForkValue(const macfs::Item& item, macfs::LinkMode mode) override;
  macfs::Status setResourceForkValue(const macfs::Item& item, const Bytes& value, macfs::LinkMode mode) override;
  macfs::Status removeResourceForkValue(const macfs::Item& item, macfs::LinkMode mode) override;
  macfs::Result<macfs::ItemAcl> acl(const macfs::Item& item, macfs::LinkMode) override;
  macfs::Status setAclText(const macfs::Item& item, const std::string& text, macfs::LinkMode) override;
  macfs::Status removeAcl(const macfs::Item& item, macfs::LinkMode) override;
  macfs::Status removeAclText(const macfs::Item& item, macfs::LinkMode) override;

  // ---- Change history: one scripted journal for every path; none keeps no history ----
  std::optional<macfs::HistorySpan> history;
  std::optional<macfs::HistorySpan> changeHistory(const std::string&, std::optional<uint64_t> after) override;

  bool asRoot = false;
  // Refusals of the access tests, by path and test; every other test of an item passes.
  std::map<std::pair<std::string, macfs::AccessTest>, int> accessRefusals;
  bool runsAsRoot() override { return asRoot; }
  macfs::Status checkAccess(const std::string& path, macfs::AccessTest test) override;

  // ---- Folder entries, file data, new files and links: data by path; a new file or link
  // on a name already taken by a folder (or, for a link, by anything) is refused.
  std::map<std::string, Bytes> fileData;
  std::map<std::string, uint32_t> createdPermissions;  // of each createFile
  macfs::Result<std::vector<std::string>> folderEntries(const std::string& path) override;
  macfs::Result<Bytes> fileContents(const std::string& path) override;
  macfs::Status createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) override;
  macfs::Status createSymbolicLink(const std::string& path, const std::string& text) override;


  // ---- Whole items and trees: removal, listing, copy and rename over the paths. A folder
  // given a mode with setMode lists only while its owner read bit is set; an item with an
  // immutable flag cannot be removed or renamed; a folder that keeps contents cannot be
  // removed either. A rename takes the flags and the ACL along.
  // A folder whose tree is a second volume (device 2): a rename into or out of it answers
  // 18 (EXDEV). Empty: one volume.
  std::string otherVolume;
  std::set<std::string> mountPoints;  // items that are another volume's mount point
  std::set<std::string> unremovable;  // items a removal refuses (13, EACCES)
  int renameFailure = 0;         // renameItem fails with this code when set
  MemoryStore& setMode(const std::string& path, uint32_t mode);
  macfs::Status removeItem(const std::string& path) override;
  // ---- Held folders: a held folder is its path.
  struct HeldPath : macfs::HeldFolder {
    std::string path;
    std::string entryPath(const std::string& name) const override {
      return name == "." ? path : macfs::joinPath(path, name);
    }
    std::string ownPath() const override { return path; }
  };
  static const std::string& heldPath(const macfs::HeldFolder& f) { return static_cast<const HeldPath&>(f).path; }
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolder(const std::string& path) override;
  // No /proc here.
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdClientFolder(const std::string& path,
                                                                     macfs::ClientFolderOf which) override {
    const auto parts = macfs::splitPath(path);
    if (which == macfs::ClientFolderOf::ItsItem && parts.leaf.empty()) return std::unique_ptr<macfs::HeldFolder>();
    const std::string folder = which == macfs::ClientFolderOf::Path ? path : parts.parent;
    return holdFolder(folder.empty() ? "." : folder);
  }
  // No links are on the way here but those the tests add as items.
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolderWithoutLinks(const std::string& path) override {
    return holdFolder(path);
  }
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolderEntry(const macfs::HeldFolder& folder,
                                                                    const std::string& name) override {
    const std::string path = folder.entryPath(name);
    if (contains(path) && items_.at(path).kind == macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinELOOP};
    return holdFolder(path);
  }
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdFolderEntryToRemove(const macfs::HeldFolder& folder,
                                                                            const std::string& name) override {
    if (isMountPointEntry(folder, name)) return macfs::Failure{kDarwinEBUSY};
    return holdFolderEntry(folder, name);
  }
  bool isMountPointEntry(const macfs::HeldFolder& folder, const std::string& name) override {
    return mountPoints.count(folder.entryPath(name)) > 0;
  }
  macfs::Result<std::vector<std::string>> heldFolderNames(const macfs::HeldFolder& folder) override;
  macfs::Status removeHeldEntry(const macfs::HeldFolder& folder, const std::string& name, bool isFolder) override;
  // ---- Exchanges: only items without anything beneath them swap here.
  macfs::Status exchangeItems(const std::string& a, const std::string& b) override;
  macfs::Result<uint64_t> inodeOfDescriptor(int) override { return macfs::Failure{kDarwinEBADF}; }
  // Paths in name order; a folder beneath that cannot be listed hides what it holds, and
  // ends a listing walk.
  macfs::Result<std::vector<std::string>> subpathsOfTree(const std::string& path, macfs::TreeWalk walk) override;
  macfs::Result<std::vector<std::string>> copyItem(const std::string& from, const std::string& to) override;
  macfs::Status renameItem(const std::string& from, const std::string& to) override;
  // Forks: the fork operations are tested on real files (the Linux store); here they fail.
  macfs::Result<UniqueFd> openDataFork(const macfs::Item&, bool) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<UniqueFd> openFileAtPath(const std::string&, int) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<UniqueFd> createFileAtPath(const std::string&, uint32_t, bool) override;
  macfs::Result<uint64_t> readForkAt(int, uint64_t, uint8_t*, size_t, size_t, macfs::ReadFrom) override;
  macfs::Result<uint64_t> writeForkAt(int, uint64_t, std::span<const uint8_t>) override;
  macfs::Status preallocateFork(int, uint64_t, uint64_t) override { return macfs::Failure{kDarwinENOTSUP}; }
  macfs::Result<uint64_t> copyForkRange(int, int, uint64_t, uint64_t) override;
  bool onOneFileSystem(int, int) override { return false; }

  // ---- Item contents: the data of files by path, read back in pieces of at most `readPiece`
  // bytes; a file without an entry is empty.
  std::map<std::string, Bytes> contents;
  size_t readPiece = 3;
  std::map<std::string, int> contentReadFailures;  // reads of a path's data fail with this code
  // The status of an item, to set its fields.
  macfs::ItemStatus& status(const std::string& path) { return items_.at(path); }
  // A file holding `data`, its size set to match.
  MemoryStore& addFile(const std::string& path, const std::string& data);
  macfs::Result<std::unique_ptr<macfs::ContentReader>> openContents(const std::string& path) override;

  // ---- Working folder: a path of the store; only folders can be entered.
  std::string workingFolder = "/";
  macfs::Result<std::string> currentFolder() override { return workingFolder; }
  macfs::Status changeCurrentFolder(const std::string& path) override;

  // ---- Socket sweep: items beneath the folder whose mode says socket or FIFO go.
  macfs::Result<uint32_t> removeSocketsAndPipes(const std::string& path) override;

  // ---- Trash: the folder "/Trash"; a locked item, or one with ACL text, is refused (1,
  // EPERM), and so is a path of `trashFailures` with its code.
  std::map<std::string, int> trashFailures;
  macfs::Result<std::string> moveToTrash(const std::string& path) override;

  // ---- Archive tools: the member lists of archives by path; each tool run is `tool` called
  // at once with its arguments and folder (its exit status), and none starts without one.
  std::map<std::string, std::vector<macfs::ZipMember>> zipMemberLists;
  std::function<int(const std::vector<std::string>&, const std::string&)> tool;
  macfs::Result<std::vector<macfs::ZipMember>> zipMembers(const std::string& path) override;
  // A held archive is its path; a private folder a folder made with mode 0700.
  macfs::Result<std::unique_ptr<macfs::HeldArchive>> holdArchive(const std::string& path) override;
  macfs::Result<std::unique_ptr<macfs::HeldFolder>> makePrivateFolder(const macfs::HeldFolder& folder,
                                                                      const std::string& name) override;
  std::string toolPath(const macfs::HeldFolder& folder) override { return heldPath(folder); }
  std::unique_ptr<macfs::ToolRun> startTool(const std::vector<std::string>& argv, const std::string& folder) override;

  // ---- Mount roots: the paths a test names.
  std::set<std::string> mountRoots;
  macfs::Result<bool> isMountRoot(const std::string& path) override;

 private:
  // Moves an item with its flags and ACL.
  void moveWithMetadata(const std::string& from, const std::string& to);
  macfs::Result<std::vector<std::string>> childrenOf(const std::string& folder);
  // A parent that was never added counts as there (folders need not exist here), unless it
  // is listed as missing.
  bool parentExists(const std::string& path) const { return !missingFolders.count(macfs::splitPath(path).parent); }

  bool listable(const std::string& folder) const;
  // Removes what it can beneath and at `path`, contents first; the first failure's code.
  int removeBeneath(const std::string& path);
  int attributeWriteFailure(const std::string& path);
  std::map<std::string, macfs::ItemStatus> items_;
  std::map<std::string, std::string> linkDestinations_;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, int> lookUps_;
  std::map<std::string, std::deque<int>> referenceFailures_;
  uint64_t lastInode_ = 100;

  macfs::Status change(const std::string& path, std::string call);
};

}  // namespace ha::test
