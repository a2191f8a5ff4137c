#pragma once
// The fork layer of the copy engine: one fork of one file copied with the record's two
// buffers, so that reading block n+1 from the source overlaps writing block n to the
// destination; both forks of a file; and the record's small helpers. The file and folder
// level (tree_copy.h) drives these functions.
//
// Every function takes the copy-parameter record (core/copy_params.h). Its sourceManager
// and destinationManager must be set (the copy methods fill in the running manager); a
// record without them is -50. Each gives a status (copy_status.h): done, or a platform
// error code with the side it met; the caller names the item.
//
// Threads: the calling thread reads; at most one block write per fork copy is in flight on
// the destination manager's interleave queue. Every return waits for that write first, so
// the buffers and the destination fork may be let go as soon as a call returns; the write's
// own error counts only when nothing failed before it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "filemanager/copy/copy_status.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/metadata.h"

class VLFileManager;

// The engine's fork names.
inline constexpr const char* gVLCFileCopy_DataForkName = "data";
inline constexpr const char* gVLCFileCopy_RsrcForkName = "rsrc";

// Copies `forkSize` bytes of the fork `forkName` ("data" or "rsrc") of `sourcePath` to the
// same fork of `destinationPath`. `destinationFork` is a descriptor of the destination
// fork opened for writing by the caller (it stays open), or 0: then the fork is created
// (-1421 for an existing one only with failIfForkExists) and opened here. The data fork
// between two local managers on one file system moves by the kernel's copy when the
// managers' settings allow it (Settings::kernelCopy), continuing with buffers from where
// that stopped. `destinationEmpty`: the caller made the destination file, so its forks are
// empty (a data fork written to its end then needs no size set).
ha::copy::CopyStatus VLCopyFork(const std::string& sourcePath, int64_t forkSize, const std::string& destinationPath,
                                int64_t destinationFork, const std::string& forkName, CopyParams& params,
                                bool destinationEmpty = false);

// What VLCopyItemsForks tells of a file it made: what the file held then (read where its data
// fork was opened), and that data fork's descriptor, left open once both forks are written
// and compared, so that the caller writes the file's metadata through it; the caller closes
// it (closeFork) before the file is taken for complete. 0 when not left open.
struct MadeFile {
  std::optional<ha::macfs::ItemMetadata> heldThen;
  int64_t dataFork = 0;
};

// Both forks of one file: dataForkSize and rsrcForkSize bytes (the resource fork only
// without ignoreResourceForks), each compared right after it is copied when verifyCopy is
// set. `create` makes the destination file (exclusively); without it, a drop-box
// destination's existing forks are opened and otherwise VLCopyFork creates them.
// `skipCopy` leaves the forks empty. `created`, when given, tells whether this call made
// the destination file (an exclusive creation: nothing was at the name before). `madeAs`,
// when given, receives what MadeFile says of the file it made. `unnamed` (with `create` and
// `madeAs`, no resource fork) makes the file without a name in its held folder, which is
// destinationPath's folder, with its permissions (those it is to keep: nothing reaches it
// before it is named): it is named by its caller through the data fork left open, and goes
// unnamed when that closes first.
struct UnnamedFile {
  const ha::macfs::HeldFolder& folder;
  uint32_t mode = 0;
};
ha::copy::CopyStatus VLCopyItemsForks(const std::string& sourcePath, const std::string& destinationPath,
                                      CopyParams& params, bool skipCopy, bool create, bool* created = nullptr,
                                      MadeFile* madeAs = nullptr, const UnnamedFile* unnamed = nullptr);

// The descriptors of a file's two forks; 0 for a fork not open.
struct FileForks {
  int64_t data = 0;
  int64_t resource = 0;
};
// Opens the data fork (when `data`) and then, if that worked, the resource fork (when
// `rsrc`) of `path` for writing: the forks opened, whatever the status, and the first
// error, met on the destination.
ha::copy::CopyOutcome<FileForks> VLOpenAllForks(VLFileManager& fm, const std::string& path, bool data, bool rsrc);
// Closes each open fork; the data fork's error, else the resource fork's, met on the
// destination.
ha::copy::CopyStatus VLCloseAllForks(VLFileManager& fm, const FileForks& forks);
// The information word with which the engine collects source items (16 ACLs, 32 extended
// attributes, 512 HFS compression, 0x40 comments, always 0x8000000).
uint32_t VLCalcAuxDataFromParams(const CopyParams& params);

namespace ha::copy {

// Classic codes of the engine.
inline constexpr int32_t kUserCanceledErr = -128;
inline constexpr int32_t kSkippedByUser = -912;
inline constexpr int32_t kContentsDiffer = -1403;
inline constexpr int32_t kSizesDiffer = -39;
inline constexpr int32_t kDiskFull = -34;

// The progress checkpoint every copy function runs after moving `bytes`. Nothing without a
// uiDelegate or commandID. A report is made when more than 20 ticks passed since the last
// one, or (with verifyByHash) after the last block of a fork. It adds the bytes to the
// command's copy state (base/copy_state.h; or tells the delegate), and answers -128 for an
// abort, -912 for a skip (on no side), waits in 0.5 s steps while a pause holds, and done
// otherwise.
CopyStatus progressCheckpoint(CopyParams& params, uint64_t bytes, bool lastBlockOfFork);

// The tick counter the checkpoint reads (GU_TickCount by default); tests give their own.
// An empty function restores the default.
void setCopyTickSource(std::function<uint32_t()> ticks);
uint32_t copyTicks();

}  // namespace ha::copy
