#pragma once
// Files by path and their descriptors: creating a file (and opening its forks), opening a
// fork by path, and the descriptor calls. A descriptor belongs to the session that opened
// it: any other number answers -38 and is left alone. "data" is the file itself; "rsrc" is
// a descriptor of the item's shared resource image (core/open_forks.h), which a write or
// size past its limit cannot grow (-34).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/piped_data.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/ops/coded_outcome.h"

namespace ha::ops {

// createFileNamed:inFolderAtPath:attributes:flags: and the folder counterpart: a new
// file (0700, never an existing one) or folder (0755), then the record when one is given.
Outcome<int16_t> createFileNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                               const std::string& folder, const FSCatalogInfo* record,
                                               uint32_t bitmap);
// The same file creator, but a file already at the name is emptied (a link planted there
// fails with 62, ELOOP, and its target is left alone).
Outcome<int16_t> createOrEmptyFileNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                                      const std::string& folder, const FSCatalogInfo* record,
                                                      uint32_t bitmap);
Outcome<int16_t> createFolderNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                                 const std::string& folder, const FSCatalogInfo* record,
                                                 uint32_t bitmap);

struct CreatedForks {
  int16_t code = 0;
  int64_t data = 0;      // descriptors, 0 when not asked for
  int64_t resource = 0;
  bool made = false;     // the file was made (also when opening a fork failed after)
};
inline AuditArg auditResult(const CreatedForks& c) { return AuditArg::plain(std::to_string(c.code)); }
// createFileAtPath:openDataFork:resourceFork:. Descriptors are registered only when every
// fork asked for opened; a failure after the file was made leaves the file.
Outcome<CreatedForks> createFileOpeningForks(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                       bool openData, bool openResource);
// The same in a folder known to hold no default ACL (macfs::Forks::createFileWhereNoDefaultAcl).
Outcome<CreatedForks> createFileOpeningForksWhereNoDefaultAcl(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& path, bool openData,
                                                              bool openResource);
// A file without a name in the held `folder` (macfs::Store::createUnnamedFileIn) with the
// permissions `mode`, its data fork open and registered: it is named with
// macfs::Store::nameUnnamedFileIn through that descriptor and goes when the descriptor closes
// unnamed. Nothing but this descriptor reaches the file before it is named, so it may be
// made with the permissions it is to keep, and its maker need not write them again.
Outcome<CreatedForks> createUnnamedFileOpeningDataFork(VLFileManager& fm, macfs::Store& store,
                                                       const macfs::HeldFolder& folder, uint32_t mode,
                                                       bool noDefaultAcl);
// createForkInFileAtPath:named:. "rsrc" makes an empty resource fork (-1421 when the file
// has one); other names do nothing.
Outcome<int16_t> createForkInFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                        const std::string& fork);
// openForkInFileAtPath:named:access:ioRef:. The descriptor, 0 on failure.
Outcome<int64_t> openForkInFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                      const std::string& fork, int32_t permission);

Outcome<int16_t> setFileIOPosition(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t offset, uint16_t mode);
// -1 on failure.
Outcome<int64_t> getFileIOPosition(VLFileManager& fm, macfs::Store& store, int64_t fd);
Outcome<int16_t> setFileIOSize(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t size);
Outcome<uint64_t> allocateFileIO(VLFileManager& fm, macfs::Store& store, int64_t fd, uint16_t flags,
                                 int64_t position, uint16_t mode, uint64_t count);
// One read at the position the mode gives: the bytes read (fewer than asked is noErr; none
// at the end is -39).
Outcome<Bytes> readFileIO(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t offset, uint16_t mode,
                          uint64_t count);
// The same for a client's reply, as a data value: a read of kStreamedReadSize bytes or more
// from a regular file is read only as the reply is written (streamed_reads.h); the
// descriptor's offset moves past it here, as the read would move it.
Outcome<Value> readFileIOData(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t offset, uint16_t mode,
                              uint64_t count);
Outcome<uint64_t> writeFileIO(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t offset, uint16_t mode,
                              const WriteBytes& bytes);
Outcome<int16_t> closeFileIO(VLFileManager& fm, macfs::Store& store, int64_t fd);

}  // namespace ha::ops
