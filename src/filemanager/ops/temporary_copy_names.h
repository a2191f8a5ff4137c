#pragma once
// Hidden names beside an item under which a copy of it is written before it is swapped in:
// ".HS<counter>.<name>", the counter in at least three upper-case hexadecimal digits and
// every " #" of the name made "__" (".HS000.Report__1.txt"). A name that would pass 30
// characters (UTF-16 units, as the client counts) loses leading characters of the item's
// name, whole code points at a time, until it is no longer than the item's name and differs
// from it; so it is never longer in bytes either and always fits the volume.
//
// One search at a time per manager (its unique-file-name lock). A name is taken only once
// the caller creates the item, so callers that search before either creates can receive
// the same name; create it exclusively.
#include <cstdint>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The temporary name for `name` with this counter. A name that is not UTF-8 is counted
// and cut byte by byte.
std::string temporaryCopyName(const std::string& name, uint32_t counter);

struct TemporaryCopyPath {
  bool chosen = false;
  std::string path;  // the temporary path; the item's own path when none was chosen
  friend bool operator==(const TemporaryCopyPath&, const TemporaryCopyPath&) = default;
};
AuditArg auditResult(const TemporaryCopyPath& t);

// determineTempFileForCopyFromNSPath:tempFilePath:forceNewFileName:counter: the first free
// temporary path in the item's folder, counting up from `counter`. A name is free only
// where nothing at all is found, not even a dangling link (so nothing is ever created
// through one). Without `force`, a missing item gets no name: NO with its own path,
// leaving the look-up's code. A look-up that fails otherwise than "nothing there" ends the
// search with NO and its code; so does running out of counters (-48). Leaves 0 on YES.
Outcome<TemporaryCopyPath> determineTempFileForCopyFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& item, bool force, uint32_t counter);

}  // namespace ha::ops
