#pragma once
// Making folders, files and symbolic links by path with the owner the session asks for,
// and reading what a file or a link holds.
//
// A new item's owner and group: an ID the attributes give wins; an owner or group name in
// them keeps what the system gave; otherwise the manager's default user and group (this
// machine's IDs) are applied where they are not 0. An ownership change that fails after a
// successful creation never turns the result into NO.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/client_entries.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The attributes a creation is given: the changes it applies to the new item (the owner
// and group IDs as the attributes hold them) and whether they name an owner or group.
struct CreationAttributes {
  AttributeChanges changes;
  bool ownerNamed = false;  // NSFileOwnerAccountName
  bool groupNamed = false;  // NSFileGroupOwnerAccountName
};

// Nothing is made directly in the folder that holds the volumes (the volumes root): -36.
bool isInVolumesRoot(const std::string& path);

// createDirectoryAtPath:attributes:mappingDelegate:. No intermediate folders. Permissions
// 0755 unless the attributes give them, applied exactly (the umask plays no part); the
// other attributes except owner and group are applied to the new folder, and their
// failure is the result's. Owner and group IDs of the attributes are the client's, mapped
// through `delegate` when one is given. Leaves 0, -36, or the Darwin errno.
Outcome<bool> createDirectoryAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                    const CreationAttributes& attributes, const VLIDMappingDelegateProtocol* delegate);

// createFileAtPath:contents:attributes:. The file replaces what the name held (a link at
// the name is replaced, never written through), holding `contents` (none: empty).
// Permissions 0644 unless the attributes give them; the other attributes, owner and group
// IDs included as they are, are then applied and their failures ignored. Leaves 0 or
// the Darwin errno of the write.
Outcome<bool> createFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                               const std::optional<Bytes>& contents, const CreationAttributes& attributes);

// createSymbolicLinkAtPath:pathContent:. The text is stored as given (it may dangle). The
// link itself then gets the default user and group where they are not 0; when that change
// fails the result stays YES and the last error is its errno. Leaves 0 or the Darwin errno.
Outcome<bool> createSymbolicLinkAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                       const std::string& content);
// The same for a client's path, the link made as the entry held for it when the command was
// taken (holdClientEntry); a folder that could not be held answers the code it could not be
// held with.
Outcome<bool> createSymbolicLinkAtClientEntry(VLFileManager& fm, macfs::Store& store, const ClientEntry& held,
                                              const std::string& content);

// resolveSymlinksInNSPathAndCreateFolder: the path with its links resolved
// (resolveSymlinksInNSPath:), and a folder made there (0775, the default owners) when
// nothing is there yet. The path is returned whether or not the folder could be made; a
// failed creation leaves its code, else the resolution's.
Outcome<std::optional<std::string>> resolveSymlinksInNSPathAndCreateFolder(VLFileManager& fm, macfs::Store& store,
                                                                           const std::string& path);

// pathContentOfSymbolicLinkAtPath: the link's text as stored; nothing, leaving the Darwin
// errno (22 for an item that is no link), otherwise. Leaves 0.
Outcome<std::optional<std::string>> pathContentOfSymbolicLinkAtPath(VLFileManager& fm, macfs::Store& store,
                                                                    const std::string& path);

// contentsAtPath: the file's whole data (through a final link); nothing, leaving the
// Darwin errno, when it cannot be read. Leaves 0.
Outcome<std::optional<Bytes>> contentsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

}  // namespace ha::ops
