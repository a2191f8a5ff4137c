/*
 * Checks that text can pass as a C path and hands the bytes back unchanged, in either direction,
 * and turns a volume's block counts into byte figures. The two conversions share one test but
 * leave different codes when it fails, and neither touches the disk.
 */
#include "filemanager/ops/path_representation.h"

#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/ops/posix_calls.h"

namespace ha::ops {
namespace {

// The view carries its own length, so a NUL inside it is found; as a C string the path would end
// there and name another item.
bool carriesAsCPath(std::string_view s) { return s.find('\0') == std::string_view::npos && isValidUtf8(s); }

}  // namespace

Outcome<std::optional<std::string>> fileSystemRepresentationWithPath(VLFileManager&, macfs::Store&,
                                                                     const std::string& path) {
  if (path.empty() || !carriesAsCPath(path)) return {std::nullopt, LastError::code(kDarwinEINVAL)};
  return {path, LastError::code(0)};
}

Outcome<std::optional<std::string>> stringWithFileSystemRepresentation(VLFileManager&, macfs::Store&,
                                                                       std::string_view bytes, uint32_t length) {
  // A length beyond the bytes given takes just what is there. A length of 0 gives an empty text
  // and succeeds, unlike an empty path above.
  const std::string_view taken = bytes.substr(0, length);
  if (!carriesAsCPath(taken)) return {std::nullopt, LastError::code(kDarwinEILSEQ)};
  return {std::string(taken), LastError::code(0)};
}

AuditArg auditResult(const std::optional<FileSystemFigures>& f) {
  return AuditArg::plain(f ? "size " + std::to_string(f->size) + " free " + std::to_string(f->freeSize) : "(null)");
}

Outcome<std::optional<FileSystemFigures>> fileSystemAttributesAtPath(VLFileManager&, macfs::Store& store,
                                                                      const std::string& path) {
  auto volume = store.volumeStatus(path);
  if (!volume) return {std::nullopt, LastError::code(volume.error())};
  auto item = store.itemStatus(path);
  FileSystemFigures f;
  // Counts are in blocks: 1000 blocks of 4096 bytes give 4096000.
  f.size = volume->blocks * volume->blockSize;
  f.freeSize = volume->availableBlocks * volume->blockSize;
  f.nodes = volume->files;
  f.freeNodes = volume->freeFiles;
  // A failed look-up of the item doesn't fail the call: the volume's figures stand and the number
  // is 0.
  f.number = item ? uint32_t(platformDevice(item->device)) : 0;
  return {f, LastError::code(0)};
}

}  // namespace ha::ops
