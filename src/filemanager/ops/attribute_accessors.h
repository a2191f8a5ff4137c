#pragma once
// Typed, read-only accessors over the attribute dictionaries the file side produces (an
// item's attributes, augmented or not, and a volume's): each reads one key and answers
// nil, NO or 0 when the key is absent. The copy engine reads dictionaries only through these.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::ops {

std::optional<std::string> fileName(const Value& d);                  // "NSFileName"
std::optional<std::string> fileDisplayName(const Value& d);           // "NSDisplayName", else fileName
bool fileIsPackage(const Value& d);                                   // NSFileType "NSFileTypePackage"
bool fileIsDirectory(const Value& d);                                 // NSFileType "NSFileTypeDirectory"
bool fileIsSymLink(const Value& d);                                   // NSFileType "NSFileTypeSymbolicLink"
// "NSIsInvisible", else "NSFileIsInvisible", else a file name that begins with ".".
bool fileIsInvisible(const Value& d);
bool fileIsAlias(const Value& d);                                     // "NSIsAlias"
int64_t fileResourceSize(const Value& d);                             // "NSFileResourceSize"
Value fileTags(const Value& d);                                       // "NSFileTags"; null when absent

uint64_t fileSystemFreeSize(const Value& d);   // "NSFileSystemFreeSize"
uint64_t fileSystemTotalSize(const Value& d);  // "NSFileSystemSize"
uint64_t fileSystemID(const Value& d);         // "NSFileSystemNumber"
bool fileSystemIsLocal(const Value& d);
bool fileSystemCaseSensitive(const Value& d);
std::optional<std::string> fileSystemUUID(const Value& d);

// The attributes of a restored item that carries none of its own: created 1946-02-14
// 08:34:56 UTC, permissions 0777.
Value blankDocumentAttributes();

}  // namespace ha::ops
