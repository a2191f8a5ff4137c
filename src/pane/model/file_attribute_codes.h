#pragma once
// Small pieces of the file attribute record shared by its implementation files: Finder
// info words in host order, path parts as the platform's path strings split them, and the
// digest of a text.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "filemanager/ops/catalog_attributes.h"

namespace ha::fileattr {

inline constexpr uint32_t kFolderType = 0x666F6C64;   // 'fold'
inline constexpr uint32_t kUnknownCode = 0x3F3F3F3F;  // '????'
inline constexpr uint32_t kLocalMountType = 0x6C636D74;  // 'lcmt'
inline constexpr uint32_t kRhapCreator = ops::kSymbolicLinkCreator;  // 'rhap'
inline constexpr uint32_t kLinkType = ops::kSymbolicLinkType;  // 'slnk'
inline constexpr uint16_t kFinderInvisible = ops::kFinderIsInvisible;
inline constexpr uint16_t kFinderAlias = ops::kFinderIsAlias;
inline constexpr uint16_t kNodeLocked = ops::kNodeLocked;
inline constexpr uint16_t kNodeFolder = ops::kNodeIsDirectory;
inline constexpr uint32_t kBSDHidden = 0x8000;
// An item's BSD flags that only root may change: the upper 16 bits.
inline constexpr uint32_t kSystemFlagsMask = 0xFFFF0000;

inline uint32_t hostWord(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline void setHostWord(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline uint16_t hostHalf(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
inline void setHostHalf(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

// The path without its last component ("/a/b" -> "/a", "/a" -> "/", "b" -> "").
std::string deletingLastPathComponent(std::string_view path);
// The last component ("/a/b/" -> "b", "/" -> "/").
std::string lastPathComponent(std::string_view path);
// `folder` joined with `name` by one "/".
std::string appendingPathComponent(std::string_view folder, std::string_view name);

// The text itself when it is at most 20 bytes, else its 20-byte SHA-1.
Bytes textDigest(std::string_view text);

}  // namespace ha::fileattr
