#pragma once
// Moving and renaming an item within its volume through references, as the platform's
// reference calls do, with their classic codes. Names are catalog names: the client's "/"
// is the POSIX ":" (and the other way round), so a catalog name "a/b" is the POSIX name
// "a:b". Linux moves and renames in one call, so each is one rename that never replaces
// (RENAME_NOREPLACE); no temporary name is ever used.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/macfs/store.h"

namespace ha::ops {

inline constexpr int16_t kFileLockedErr = -45;      // fLckdErr
inline constexpr int16_t kFileBusyErr = -47;        // fBsyErr
inline constexpr int16_t kFolderNotFoundErr = -120; // dirNFErr: the destination is no folder
inline constexpr int16_t kDifferentVolumeErr = -1303;  // diffVolErr
inline constexpr int16_t kEmptyNameErr = -1411;     // an empty Unicode name

// The most calls a rename makes while the item is busy, and the pause between them.
inline constexpr int kBusyRenameCalls = 21;
inline constexpr int kBusyRenamePauseMs = 100;

// A catalog name as the POSIX name of the volume, and back: "/" and ":" trade places.
std::string posixNameOfCatalogName(const std::string& catalogName);
std::string catalogNameOfPosixName(const std::string& posixName);

// The classic code of a rename of the item at `path` that failed with this Darwin errno:
// EEXIST -48, EBUSY -47, EXDEV -1303, EACCES -5000, EPERM -45 when the item is locked
// (an immutable or append-only flag), anything else as the catalog calls convert it.
int16_t renameFailureCode(macfs::Store& store, const std::string& path, int darwinErrno);

// A rename that never replaces, called again while the item is busy (up to 21 calls 0.1 s
// apart); the classic code of the last call, 0 on success.
[[nodiscard]] int16_t renameRetryingWhileBusy(macfs::Store& store, const std::string& from, const std::string& to);

// FSMoveRenameObjectUnicode: moves the item `source` into the folder `destination` under
// `catalogName` (none: its own name). -50 without `newRef`; a look-up's code; -120 when the
// destination is no folder; -1303 when it is on another volume; 0, with nothing done, when
// no name is given and the item already lies in that folder. `newRef` names the item
// afterwards (the source's reference on failure).
int16_t FSMoveRenameObjectUnicode(macfs::Store& store, const macfs::ItemRef& source, const macfs::ItemRef& destination,
                                  const std::optional<std::string>& catalogName, macfs::ItemRef* newRef);

// FSRenameUnicode: renames the item within its folder to `catalogName`, retrying while busy.
int16_t FSRenameUnicode(macfs::Store& store, const macfs::ItemRef& item, const std::string& catalogName,
                        macfs::ItemRef* newRef);

}  // namespace ha::ops
