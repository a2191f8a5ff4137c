#pragma once
// Item references and paths: a path to a reference and back, a reference to the legacy
// file specification, a name in a folder to a reference, and the comparison of two.
// Codes are the classic ones; the null reference is refused with -50.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/classic_types.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The longest path the client takes, with its terminating zero.
inline constexpr size_t kClientPathBuffer = 2048;

// A code and, on success, the reference (absent: the caller's reference stays untouched).
struct ReferenceResult {
  int16_t code = 0;
  std::optional<macfs::ItemRef> ref;
};
AuditArg auditResult(const ReferenceResult& r);

// convertPath:toFSRef:. A final symbolic link gives the link's own reference, made from
// its folder and its name; so does an item the direct conversion fails for with -36 or
// -43. A ":" in the last component is a "/" in the catalog's name of the item. A missing
// item leaves -43 and the reference untouched; a folder that cannot be reached either way
// writes the creation-failure lines to the console and leaves -36.
Outcome<ReferenceResult> convertPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// convertNSPath:toFSRef:. Nil, empty or relative: -50, untouched.
Outcome<ReferenceResult> convertNSPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path);

struct PathResult {
  int16_t code = 0;
  std::string path;  // empty on failure
};
AuditArg auditResult(const PathResult& r);
// convertFSRef:toPath:. A path that does not fit the client's 2048-byte buffer leaves
// -2110 (pathTooLongErr) and no path, never a cut one.
Outcome<PathResult> convertFSRefToPath(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);
// createNSPathFromFSRef:. Nothing on failure, with its code.
Outcome<std::optional<std::string>> createNSPathFromFSRef(VLFileManager& fm, macfs::Store& store,
                                                          const macfs::ItemRef& ref);

struct SpecResult {
  int16_t code = 0;
  FSSpec spec{};
};
AuditArg auditResult(const SpecResult& r);
// convertFSRef:toFSSpec:. The name in Mac OS Roman, at most 63 characters, "?" for each
// character it cannot hold; the volume's root folder has the parent ID 1 and its mount
// point's name. The code is noErr once the item is found; the volume look-up's code is the
// last error it leaves.
Outcome<SpecResult> convertFSRefToFSSpec(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);

// The POSIX name of a catalog name: "/" in it is ":" on the volume. None when it holds a
// lone surrogate, which names nothing.
std::optional<std::string> posixNameOf(std::u16string_view name);
std::optional<std::string> posixNameOf(const HFSUniStr255& name);

// convertUnicodeName:withParent:toFSRef:. A "/" in the name is a ":" in the item's POSIX
// name. A null parent: -50; an empty name or none of that name: -43.
Outcome<ReferenceResult> convertUnicodeName(VLFileManager& fm, macfs::Store& store, const HFSUniStr255& name,
                                            const macfs::ItemRef& parent);

// compareFSRef:to:. noErr for the same item, -1420 for different ones, -50 for a reference
// the store never made (the null reference among them, refused by the store itself).
Outcome<int16_t> compareFSRef(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& a,
                              const macfs::ItemRef& b);

}  // namespace ha::ops
