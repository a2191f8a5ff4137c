#pragma once
// Paths as the bytes the file system takes, and the figures of the volume that holds one.
//
// A path's representation is its own bytes: Linux stores a name as it is given, so the
// text is not normalised (a composed "é" and a decomposed one name different items, as
// they do on the volume).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// fileSystemRepresentationWithPath: the bytes of the path. A path that no C path can carry
// (empty, holding a NUL, or not UTF-8) has none and leaves 22; else leaves 0.
Outcome<std::optional<std::string>> fileSystemRepresentationWithPath(VLFileManager& fm, macfs::Store& store,
                                                                     const std::string& path);

// stringWithFileSystemRepresentation:length: the path text of the first `length` bytes (at
// most all of them). Bytes that are not UTF-8 or hold a NUL make no text and leave 92
// (EILSEQ); else leaves 0.
Outcome<std::optional<std::string>> stringWithFileSystemRepresentation(VLFileManager& fm, macfs::Store& store,
                                                                       std::string_view bytes, uint32_t length);

// The figures of fileSystemAttributesAtPath:, in bytes and items.
struct FileSystemFigures {
  uint64_t size = 0, freeSize = 0, nodes = 0, freeNodes = 0;
  uint32_t number = 0;  // the volume's device number, as the client's stat record has it
  friend bool operator==(const FileSystemFigures&, const FileSystemFigures&) = default;
};
AuditArg auditResult(const std::optional<FileSystemFigures>& f);

// fileSystemAttributesAtPath: of the volume that holds the item (through a final link).
// The free size is what an ordinary user may still fill. Nothing, leaving the Darwin
// errno, when the volume cannot be asked; else leaves 0.
Outcome<std::optional<FileSystemFigures>> fileSystemAttributesAtPath(VLFileManager& fm, macfs::Store& store,
                                                                      const std::string& path);

}  // namespace ha::ops
