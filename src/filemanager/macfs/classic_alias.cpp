/*
 * Decodes a version 2 alias record into a ClassicAlias and joins its mount point and path into one
 * absolute path. The size and version are checked first; the remaining reads go through a window
 * cut to the stated size, so no item can draw on bytes behind the record. A failed check drops the
 * whole record, never returning a half-filled one.
 */
#include "filemanager/macfs/classic_alias.h"

#include "filemanager/macfs/bounded_bytes.h"

namespace ha::macfs {
namespace {

constexpr size_t kFixedPart = 150;
constexpr int16_t kTagParentName = 0, kTagColonPath = 2, kTagPosixPath = 18, kTagMountPoint = 19, kTagEnd = -1;

std::optional<std::string> pascal(const BoundedBytes& b, size_t at, size_t room) {
  auto length = b.u8(at);
  // The length byte uses up one byte of `room`, so a 28-byte field holds at most 27 characters.
  if (!length || *length >= room) return std::nullopt;
  return b.text(at + 1, *length);
}

bool usablePath(const std::string& p) { return !p.empty() && p.find('\0') == std::string::npos; }

}  // namespace

std::optional<std::string> ClassicAlias::absolutePath() const {
  if (!posixPath) return std::nullopt;
  std::string mount = volumeMountPoint.value_or("/");
  if (mount.empty() || mount == "/") return *posixPath;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  // Mount "/Volumes/Data/" with path "/a/b" gives "/Volumes/Data/a/b"; path "/" gives the mount
  // itself.
  return mount + (posixPath->front() == '/' ? "" : "/") + (*posixPath == "/" ? "" : *posixPath);
}

std::optional<ClassicAlias> parseClassicAlias(const Bytes& bytes) {
  BoundedBytes all(bytes);
  auto size = all.be16(4);
  auto version = all.be16(6);
  // The minimum size lets the fixed numbers below be dereferenced untested: the last ends at byte
  // 134.
  if (!size || !version || *version != 2 || *size < kFixedPart || *size > bytes.size()) return std::nullopt;
  auto record = *all.window(0, *size);

  ClassicAlias a;
  a.isFolder = *record.be16(8) == 1;
  auto volume = pascal(record, 10, 28);
  auto name = pascal(record, 50, 64);
  if (!volume || !name) return std::nullopt;
  a.volumeName = *volume;
  a.targetName = *name;
  a.levelsFrom = int16_t(*record.be16(130));
  a.levelsTo = int16_t(*record.be16(132));

  size_t at = kFixedPart;
  while (true) {
    auto tag = record.be16(at);
    auto length = record.be16(at + 2);
    if (!tag || !length) return std::nullopt;  // items must end with the end tag
    if (int16_t(*tag) == kTagEnd) break;
    auto value = record.text(at + 4, *length);
    if (!value) return std::nullopt;
    switch (int16_t(*tag)) {
      case kTagParentName: a.parentName = *value; break;
      case kTagColonPath: a.colonPath = *value; break;
      case kTagPosixPath:
        if (!usablePath(*value)) return std::nullopt;
        a.posixPath = *value;
        break;
      case kTagMountPoint:
        if (!usablePath(*value)) return std::nullopt;
        a.volumeMountPoint = *value;
        break;
      default: break;
    }
    // An odd length skips its padding byte too: length 5 advances by 4 + 5 + 1 = 10.
    at += 4 + *length + (*length & 1);
  }
  return a;
}

}  // namespace ha::macfs
