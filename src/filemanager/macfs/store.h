#pragma once
// The store: everything the operations of filemanager/ops/ ask of the file system, and
// the one boundary where the platform's item metadata meets Linux. Only the Linux store
// (linux_store.h) calls statx, the *xattr calls, name_to_handle_at/open_by_handle_at,
// libacl, the inode-flag ioctls and openat2; the tests of operation logic run over an
// in-memory store instead.
//
// Each family adds the interface it needs when it is built, as a base of this class
// (item.h References, volumes.h Volumes, posix_items.h PosixItems, flags.h Flags,
// metadata.h Metadata, item_kinds.h ItemKinds, catalog_items.h CatalogItems,
// change_watching.h ChangeWatching, attributes.h Attributes, resource_fork.h ResourceForkValue,
// acl_text.h AclText, access_checks.h AccessChecks, item_trees.h ItemTrees, item_contents.h
// ItemContents, working_folder.h WorkingFolder, change_history.h ChangeHistory, forks.h Forks,
// fork_transfers.h ForkTransfers, socket_sweep.h SocketSweep, held_folders.h HeldFolders, item_exchange.h ItemExchange,
// trash.h Trash, archive_tools.h ArchiveTools, mount_roots.h MountRoots, volume_control.h
// VolumeControl, disk_devices.h DiskDevices, snapshots.h Snapshots),
// and implements it in both stores.
#include <cstdint>
#include <memory>
#include <string>

#include "filemanager/macfs/access_checks.h"
#include "filemanager/macfs/disk_devices.h"
#include "filemanager/macfs/entry_facts.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/snapshots.h"
#include "filemanager/macfs/acl_text.h"
#include "filemanager/macfs/archive_tools.h"
#include "filemanager/macfs/attributes.h"
#include "filemanager/macfs/catalog_items.h"
#include "filemanager/macfs/change_history.h"
#include "filemanager/macfs/change_watching.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/fork_transfers.h"
#include "filemanager/macfs/forks.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/item_contents.h"
#include "filemanager/macfs/item_exchange.h"
#include "filemanager/macfs/item_kinds.h"
#include "filemanager/macfs/item_trees.h"
#include "filemanager/macfs/item_status.h"
#include "filemanager/macfs/metadata.h"
#include "filemanager/macfs/mount_roots.h"
#include "filemanager/macfs/posix_items.h"
#include "filemanager/macfs/resource_fork.h"
#include "filemanager/macfs/result.h"
#include "filemanager/macfs/socket_sweep.h"
#include "filemanager/macfs/trash.h"
#include "filemanager/macfs/volume_control.h"
#include "filemanager/macfs/volumes.h"
#include "filemanager/macfs/working_folder.h"

namespace ha::macfs {

class Store : public References, public Volumes, public PosixItems, public Flags,
              public Metadata, public ItemKinds, public CatalogItems, public ChangeWatching,
              public Attributes, public ResourceForkValue, public AclText,
              public AccessChecks, public ItemTrees, public ItemContents, public WorkingFolder,
              public ChangeHistory, public Forks, public ForkTransfers, public SocketSweep, public HeldFolders,
              public ItemExchange, public Trash, public ArchiveTools, public MountRoots,
              public VolumeControl, public DiskDevices, public Snapshots {
 public:
  virtual ~Store() = default;
  // A snapshot of the item at `path` itself: a final symbolic link is described, not
  // followed. A path that holds a NUL byte names no item and fails with 22 (EINVAL).
  virtual Result<ItemStatus> itemStatus(const std::string& path) = 0;
  // The text of the symbolic link at `path`, as stored (relative or absolute). 22 (EINVAL)
  // when the item is no link.
  virtual Result<std::string> linkDestination(const std::string& path) = 0;
  // A new folder with exactly these permission bits (not narrowed by the umask). Fails with
  // 17 (EEXIST) when anything, a dangling link included, is already there.
  virtual Status createDirectory(const std::string& path, uint32_t permissions) = 0;
  // The facts of the entry `name` of the folder at `folder` that `cursor` reads.
  virtual EntryFacts entryFacts(FolderCursor& cursor, const std::string& folder, const std::string& name,
                                EntryWants wants) {
    (void)cursor;
    return entryFactsByPath(*this, joinPath(folder, name), wants);
  }
  // The same facts of the item at `path` (a final link is the item), read together.
  virtual EntryFacts itemFacts(const std::string& path, EntryWants wants) { return entryFactsByPath(*this, path, wants); }
  // For the copy engine, whose walk the copy's own depth limit bounds. A new folder `name` of
  // the held `folder`, with exactly these permission bits, held as it was made: never a link
  // or another item put at its name meanwhile (the walk's uid owns it, and it is the very
  // folder made: 17 (EEXIST) when anything was there, 2 (ENOENT) when it went). With `apart`
  // the folder starts a trail of its own, for walks beneath one folder on several threads,
  // which then only read that folder's descriptor.
  virtual Result<std::unique_ptr<HeldFolder>> makeHeldFolder(const HeldFolder& folder, const std::string& name,
                                                             uint32_t permissions, bool apart) {
    (void)apart;
    if (auto made = createDirectory(folder.entryPath(name), permissions); !made) return Failure{made.error()};
    return holdFolderEntry(folder, name);
  }
  // The folder entry `name` of `folder` held as holdFolderEntry does (never through a link),
  // for the copy engine's walk, `apart` as above.
  virtual Result<std::unique_ptr<HeldFolder>> holdCopiedFolderEntry(const HeldFolder& folder, const std::string& name,
                                                                    bool apart) {
    (void)apart;
    return holdFolderEntry(folder, name);
  }
  // A hard link `newPath` of the entry `name` of the held `folder`, only while that entry is
  // the item with `inode` (else 2, ENOENT): never of a link's target, nor of another item
  // put under the name after it was looked at.
  virtual Status linkHeldEntry(const HeldFolder& folder, const std::string& name, uint64_t inode,
                               const std::string& newPath) {
    const std::string entry = folder.entryPath(name);
    auto status = itemStatus(entry);
    if (!status) return Failure{status.error()};
    if (status->inode != inode) return Failure{kDarwinENOENT};
    return makeHardLink(entry, newPath);
  }
  // For the copy engine: a new file without a name in the held `folder`, opened for reading
  // and writing, its permissions as for createFileAtPath (or createFileWhereNoDefaultAcl with
  // `noDefaultAcl`): until it is named, nothing sees it, and it goes when its last descriptor
  // closes. A store or volume that cannot make one says so with a failure, as any other.
  virtual Result<UniqueFd> createUnnamedFileIn(const HeldFolder& folder, uint32_t mode, bool noDefaultAcl) {
    (void)folder, (void)mode, (void)noDefaultAcl;
    return Failure{kDarwinEOPNOTSUPP};
  }
  // Gives the unnamed file of `fd` the name `name` in the held `folder`, never replacing: 17
  // (EEXIST) when taken.
  virtual Status nameUnnamedFileIn(int fd, const HeldFolder& folder, const std::string& name) {
    (void)fd, (void)folder, (void)name;
    return Failure{kDarwinEOPNOTSUPP};
  }
  // Whether entryFacts may run on another thread while this store serves other calls.
  virtual bool entryFactsOnAnyThread() const { return false; }
  // The reference entryFacts gives the entry whose status is `facts`' (with the handle they
  // hold, where read).
  virtual Result<ItemRef> entryReference(FolderCursor& cursor, const std::string& folder, const std::string& name,
                                         const EntryFacts& facts) {
    (void)cursor, (void)facts;
    return referenceForPath(joinPath(folder, name));
  }
};

}  // namespace ha::macfs
