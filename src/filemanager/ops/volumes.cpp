/*
 * Answers which volume holds an item by a catalog read, and words that answer for the audit.
 */
#include "filemanager/ops/volumes.h"

#include "filemanager/ops/catalog_read.h"

namespace ha::ops {

// A null reference gives "-50 volume 0".
AuditArg auditResult(const VolumeRefResult& r) {
  return AuditArg::plain(std::to_string(r.code) + " volume " + std::to_string(r.volume));
}

// The record's volume is used only when the code is 0; that code, 0 included, also becomes the
// last error.
Outcome<VolumeRefResult> getVolumeContainingFSRef(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref) {
  const CatalogCall call = catalogInfoOfReference(fm, store, ref, kFSCatInfoVolume);
  VolumeRefResult r{call.code, call.code == 0 ? call.record.volume : int16_t(0)};
  return {r, LastError::code(r.code)};
}

}  // namespace ha::ops
