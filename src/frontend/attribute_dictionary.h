#pragma once
// The client's attribute dictionaries: its key names, and the changes it asks for read
// into the record the file side applies.
#include "base/value.h"
#include "filemanager/core/id_mapping_delegate.h"
#include "filemanager/macfs/item_status.h"
#include "filemanager/ops/attribute_changes.h"

namespace ha {

inline constexpr const char* kNSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* kNSFileModificationDate = "NSFileModificationDate";
inline constexpr const char* kNSFileExtensionHidden = "NSFileExtensionHidden";
inline constexpr const char* kNSFileImmutable = "NSFileImmutable";
inline constexpr const char* kNSFileCreationDate = "NSFileCreationDate";
inline constexpr const char* kNSFileHFSCreatorCode = "NSFileHFSCreatorCode";
inline constexpr const char* kNSFileHFSTypeCode = "NSFileHFSTypeCode";
inline constexpr const char* kNSFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";
inline constexpr const char* kNSFileOwnerAccountID = "NSFileOwnerAccountID";

// A date value (seconds since 2001) as a Linux time, to the nanosecond.
macfs::Timestamp timestampFromDate(double secondsSince2001);

// The changes a dictionary asks for; keys it does not know are ignored, and owner and
// group IDs are turned from the client's numbering into this machine's.
ops::AttributeChanges attributeChangesFrom(const Value& dictionary, const VLIDMappingDelegateProtocol& ids);

}  // namespace ha
