#pragma once
// The store over the Linux file system.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/reference_registry.h"
#include "filemanager/macfs/store.h"

namespace ha::macfs {

class LinuxFolderCursor;
class MountTable;

class LinuxStore : public Store {
 public:
  // References go through file handles when the process may open by handle (it holds
  // CAP_DAC_READ_SEARCH); otherwise, and on volumes without handles, through the registry.
  // A process with full disk access tells its access to a folder's entries from their status
  // where the kernel's generic check decides (entryFacts); the second form asks the kernel.
  LinuxStore();
  explicit LinuxStore(bool mayOpenByHandle) : mayOpenByHandle_(mayOpenByHandle), fullDiskAccess_(false) {}
  // How many entries the search of a volume for a file the kernel cannot name any more reads
  // at most, for every store of the process; 0: 200,000.
  static void setVolumeSearchBound(size_t entries);

  Result<ItemStatus> itemStatus(const std::string& path) override;

  // Fork transfers for the copy engine (linux_fork_transfers.cpp).
  Result<uint64_t> readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                              ReadFrom from) override;
  Result<uint64_t> writeForkAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) override;
  Status preallocateFork(int fd, uint64_t offset, uint64_t count) override;
  Result<uint64_t> copyForkRange(int from, int to, uint64_t offset, uint64_t count) override;
  bool onOneFileSystem(int a, int b) override;
  Result<std::optional<fd::DataExtent>> nextDataExtent(int fd, uint64_t offset, uint64_t size) override;

  Result<std::string> linkDestination(const std::string& path) override;
  Status createDirectory(const std::string& path, uint32_t permissions) override;
  // Relative to the folder's descriptor, or by path, each with one listing of attribute
  // names (linux_entry_facts.cpp).
  EntryFacts entryFacts(FolderCursor& cursor, const std::string& folder, const std::string& name,
                        EntryWants wants) override;
  EntryFacts itemFacts(const std::string& path, EntryWants wants) override;
  bool entryFactsOnAnyThread() const override { return true; }
  Result<ItemRef> entryReference(FolderCursor& cursor, const std::string& folder, const std::string& name,
                                 const EntryFacts& facts) override;

  Result<ItemRef> referenceForPath(const std::string& path) override;
  Result<ItemRef> referenceForChild(const ItemRef& parent, const std::string& name) override;
  Result<std::string> pathForReference(const ItemRef& ref) override;
  Result<bool> sameItem(const ItemRef& a, const ItemRef& b) override;

  Result<MountedVolume> volumeContaining(const std::string& path) override;
  Result<VolumeStatus> volumeStatus(const std::string& path) override;
  // Volume facts, the mount table, unmounting (linux_volume_control.cpp).
  Result<VolumeFacts> volumeFacts(const std::string& path) override;
  MountTable mountTable() override;
  Status unmountVolume(const std::string& mountPoint) override;
  std::optional<BlockDeviceStack> deviceStack(const std::string& name) override { return blockDeviceStack(name); }
  // Snapshots of btrfs subvolumes (linux_snapshots.cpp).
  Result<bool> isSnapshotCapableVolume(const std::string& volume) override;
  Result<std::vector<std::string>> snapshotNames(const std::string& volume) override;
  Status createSnapshot(const std::string& volume, const std::string& name) override;
  Status deleteSnapshot(const std::string& volume, const std::string& name) override;
  Status mountSnapshot(const std::string& volume, const std::string& name, const std::string& mountPoint) override;
  Status detachSnapshotMount(const std::string& volume, const std::string& name,
                             const std::string& mountPoint) override;
  Status removeEmptyFolder(const std::string& path) override;

  Status changeOwner(const std::string& path, uint32_t user, uint32_t group) override;
  Status makeHardLink(const std::string& existing, const std::string& newPath) override;
  Status changeMode(const std::string& path, uint32_t mode) override;
  Status changeOwnerOfOpenFile(int fd, const std::string& path, uint32_t user, uint32_t group) override;
  Status changeModeOfOpenFile(int fd, const std::string& path, uint32_t mode) override;

  Result<ItemMetadata> metadata(const Item& item, LinkMode mode) override;
  Result<ItemMetadata> metadataOfNewFile(int fd, const std::string& path) override;
  Status setCreationDate(const Item& item, const Timestamp& date, LinkMode mode) override;
  Status setCreationDateOfOpenFile(int fd, const std::string& path, const Timestamp& date) override;
  Status setBackupDate(const Item& item, const Timestamp& date, LinkMode mode) override;
  Status setFinderInfo(const Item& item, const FinderInfo& info, LinkMode mode) override;

  Result<uint32_t> flags(const Item& item, LinkMode mode) override;

  Result<std::string> kindString(const std::string& path) override;
  std::string kindForExtension(const std::string& extension) override;
  Status setFlags(const Item& item, uint32_t flags, LinkMode mode) override;

  Result<uint32_t> entryCount(const std::string& path) override;
  Result<uint8_t> userAccess(const std::string& path) override;
  Result<ForkSizes> resourceForkSizes(const std::string& path) override;
  Status setItemTimes(const std::string& path, const std::optional<Timestamp>& accessed,
                      const std::optional<Timestamp>& modified) override;
  Status setTimesOfOpenFile(int fd, const std::string& path, const std::optional<Timestamp>& accessed,
                            const std::optional<Timestamp>& modified) override;
  Result<std::unique_ptr<FolderCursor>> openFolder(const std::string& path) override;

  std::unique_ptr<WatchSet> newWatchSet() override;

  // Attributes under client names, the resource fork as a value, access control lists.
  Result<std::vector<std::string>> attributeNames(const Item& item, LinkMode mode) override;
  Result<Bytes> attribute(const Item& item, const std::string& name, LinkMode mode) override;
  Status setAttribute(const Item& item, const std::string& name, const Bytes& value, LinkMode mode) override;
  Status removeAttribute(const Item& item, const std::string& name, LinkMode mode) override;
  Result<std::optional<Bytes>> resourceForkValue(const Item& item, LinkMode mode) override;
  Status setResourceForkValue(const Item& item, const Bytes& value, LinkMode mode) override;
  Status removeResourceForkValue(const Item& item, LinkMode mode) override;
  Result<ItemAcl> acl(const Item& item, LinkMode mode) override;
  Status setAclText(const Item& item, const std::string& text, LinkMode mode) override;
  Status removeAcl(const Item& item, LinkMode mode) override;
  Status removeAclText(const Item& item, LinkMode mode) override;
  Result<PosixAcls> posixAcls(const std::string& path, bool folder = true) override;
  Status setPosixAcls(const std::string& path, const PosixAcls& acls) override;
  Status replacePosixAcls(const std::string& path, const PosixAcls& acls) override;
  Result<uint32_t> modeWithoutAcl(const std::string& path, uint32_t mode) override;
  Result<uint32_t> setPosixAclEntries(const std::string& path, uint32_t mode,
                                      const std::vector<PosixAclEntry>& entries) override;

  // Forks (linux_forks.cpp).
  Result<UniqueFd> openDataFork(const Item& item, bool forWriting) override;
  Result<UniqueFd> openFileAtPath(const std::string& path, int access) override;
  Result<UniqueFd> createFileAtPath(const std::string& path, uint32_t mode, bool truncate) override;
  Result<UniqueFd> createFileWhereNoDefaultAcl(const std::string& path, uint32_t mode) override;

  bool runsAsRoot() override;
  Status checkAccess(const std::string& path, AccessTest test) override;

  // Folders held by descriptor (linux_held_folders.cpp).
  Result<std::unique_ptr<HeldFolder>> holdFolder(const std::string& path) override;
  Result<std::unique_ptr<HeldFolder>> holdClientFolder(const std::string& path, ClientFolderOf which) override;
  Result<std::unique_ptr<HeldFolder>> holdFolderWithoutLinks(const std::string& path) override;
  Result<std::unique_ptr<HeldFolder>> holdFolderEntry(const HeldFolder& folder, const std::string& name) override;
  Result<std::unique_ptr<HeldFolder>> holdFolderEntryToRemove(const HeldFolder& folder,
                                                              const std::string& name) override;
  bool isMountPointEntry(const HeldFolder& folder, const std::string& name) override;
  Result<std::vector<std::string>> heldFolderNames(const HeldFolder& folder) override;
  Status removeHeldEntry(const HeldFolder& folder, const std::string& name, bool isFolder) override;
  Result<std::unique_ptr<HeldFolder>> makeHeldFolder(const HeldFolder& folder, const std::string& name,
                                                     uint32_t permissions, bool apart) override;
  Status linkHeldEntry(const HeldFolder& folder, const std::string& name, uint64_t inode,
                       const std::string& newPath) override;
  Result<std::unique_ptr<HeldFolder>> holdCopiedFolderEntry(const HeldFolder& folder, const std::string& name,
                                                            bool apart) override;
  Result<UniqueFd> createUnnamedFileIn(const HeldFolder& folder, uint32_t mode, bool noDefaultAcl) override;
  Status nameUnnamedFileIn(int fd, const HeldFolder& folder, const std::string& name) override;

  Result<std::vector<std::string>> folderEntries(const std::string& path) override;
  Result<Bytes> fileContents(const std::string& path) override;
  Status createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) override;
  Status createSymbolicLink(const std::string& path, const std::string& text) override;

  // Whole items and trees (linux_item_trees.cpp).
  Status removeItem(const std::string& path) override;
  Result<std::vector<std::string>> subpathsOfTree(const std::string& path, TreeWalk walk) override;
  Result<std::vector<std::string>> copyItem(const std::string& from, const std::string& to) override;
  Result<std::vector<std::string>> copyItemTellingTop(const std::string& from, const std::string& to,
                                                      const std::function<void(uint64_t inode)>& madeTop) override;
  Status renameItem(const std::string& from, const std::string& to) override;

  // The process's change journals (change_journal.h).
  std::optional<HistorySpan> changeHistory(const std::string& path, std::optional<uint64_t> after) override;
  Result<std::unique_ptr<ContentReader>> openContents(const std::string& path) override;

  Result<std::string> currentFolder() override;
  Status changeCurrentFolder(const std::string& path) override;

  Result<uint32_t> removeSocketsAndPipes(const std::string& path) override;

  Status exchangeItems(const std::string& a, const std::string& b) override;
  Result<uint64_t> inodeOfDescriptor(int fd) override;
  // The user's trash (linux_trash.cpp).
  Result<std::string> moveToTrash(const std::string& path) override;
  // ZIP archives and their tools (linux_archive_tools.cpp).
  Result<std::vector<ZipMember>> zipMembers(const std::string& path) override;
  Result<std::unique_ptr<HeldArchive>> holdArchive(const std::string& path) override;
  Result<std::unique_ptr<HeldFolder>> makePrivateFolder(const HeldFolder& folder, const std::string& name) override;
  std::string toolPath(const HeldFolder& folder) override;
  std::unique_ptr<ToolRun> startTool(const std::vector<std::string>& argv, const std::string& folder) override;
  Result<bool> isMountRoot(const std::string& path) override;

 private:
  // createUnnamedFileIn and nameUnnamedFileIn in the folder open as `folder` (linux_forks.cpp).
  static Result<UniqueFd> createUnnamedFileAt(int folder, uint32_t mode, bool noDefaultAcl);
  static Status nameUnnamedFileAt(int fd, int folder, const std::string& name);
  // The path of an item named either way.
  Result<std::string> pathOf(const Item& item);
  // itemStatus, or through a final link.
  Result<ItemStatus> statusOf(const std::string& path, LinkMode mode);
  // Where the item keeps its attributes under client names (linux_attributes.cpp).
  struct AttributePlace;
  Result<AttributePlace> attributePlace(const Item& item, LinkMode mode);

  // referenceForPath of an entry of the folder `cursor` reads, whose status is known, with its
  // handle where already read.
  Result<ItemRef> referenceForEntry(LinuxFolderCursor& cursor, const std::string& path, const std::string& name,
                                    const ItemStatus& status, const std::optional<std::optional<FileHandle>>& handle = {});
  // A reference from the item's identity and its and its folder's handles (asked when needed);
  // `link`, when not 0, the word of the link of a hard-linked file it is made from; with
  // `checkVolume` the volume's lasting identity is checked (volume_identities.h).
  template <class ItemHandle, class ParentHandle>
  Result<ItemRef> referenceOf(const std::string& path, uint64_t volume, uint64_t inode, ItemHandle itemHandle,
                              ParentHandle parentHandle, uint32_t link = 0, bool checkVolume = false);

  // volumeContaining of the item whose statx answer (asked with STATX_MNT_ID) is `x`.
  Result<MountedVolume> volumeOf(const struct statx& x);
  // The status of the root at `mountPoint`, read once for each mount table (`table`, the
  // current one): while no mount changes, the mount point leads to the same root.
  std::optional<ItemStatus> mountRootStatus(const std::shared_ptr<const MountTable>& table,
                                            const std::string& mountPoint);

  const bool mayOpenByHandle_;
  // Whether entries' access may be told from their status (entryFacts): full disk access,
  // and no SELinux policy whose labels could refuse an item.
  const bool fullDiskAccess_;
  ReferenceRegistry registry_;
  std::mutex mountRootsMutex_;
  std::shared_ptr<const MountTable> mountRootsTable_;  // the table mountRoots_ was read with
  std::unordered_map<std::string, ItemStatus> mountRoots_;
};

// The process's Linux store (every manager shares it and its registry).
std::shared_ptr<Store> linuxStore();

}  // namespace ha::macfs
