#pragma once
// Classic alias records (version 2), as the 'alis' resource of an old alias file holds
// one, read far enough for the target's path and volume. All integers big-endian:
//    0 4 application's code          50 64 target name (Pascal string)
//    4 u16 record size (>= 150)      114 u32 target's catalog ID
//    6 u16 version (2)               118 u32 target's creation date
//    8 u16 kind (0 file, 1 folder)   122 4 creator, 126 4 type
//   10 28 volume name (Pascal)       130 i16 levels from the alias up to the common folder
//   38 u32 volume date               132 i16 levels from there down to the target (-1: none)
//   42 2 file-system type            134 u32 volume attributes, 138 u16 FS ID
//   44 u16 disk type                 140 10 reserved
//   46 u32 parent folder's ID
// From 150, tagged items up to the record size: i16 tag, u16 length, the bytes, padded to
// an even length; tag -1 ends them. Tags read here: 0 the parent folder's name, 2 the
// colon path, 14 the target's Unicode name, 18 the target's POSIX path on its volume,
// 19 the volume's POSIX mount point.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::macfs {

struct ClassicAlias {
  bool isFolder = false;
  std::string volumeName;   // Mac OS Roman as stored
  std::string targetName;   // Mac OS Roman as stored
  std::optional<std::string> posixPath;        // on the target's volume
  std::optional<std::string> volumeMountPoint;  // "/" for the start-up volume
  std::optional<std::string> parentName;
  std::optional<std::string> colonPath;
  int16_t levelsFrom = -1;
  int16_t levelsTo = -1;

  // The target's absolute path here: the mount point joined with the path on the volume,
  // or nothing without a POSIX path.
  std::optional<std::string> absolutePath() const;
};

// Nothing for bytes that are no version-2 record or whose items leave the record.
std::optional<ClassicAlias> parseClassicAlias(const Bytes& record);

}  // namespace ha::macfs
