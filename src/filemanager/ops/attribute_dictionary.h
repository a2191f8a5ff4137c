#pragma once
// The client's attribute dictionaries: its key names, the dictionaries made from the file
// side's records, and the changes it asks for read into the record the file side applies.
// The front end and the item stream (tasks/) both speak them.
#include "base/value.h"
#include "filemanager/core/id_mapping_delegate.h"
#include "filemanager/macfs/item_status.h"
#include "filemanager/ops/item_attributes.h"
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
inline constexpr const char* kNSFileOwnerAccountName = "NSFileOwnerAccountName";
inline constexpr const char* kNSFileGroupOwnerAccountName = "NSFileGroupOwnerAccountName";
inline constexpr const char* kNSFileType = "NSFileType";
inline constexpr const char* kNSFileSize = "NSFileSize";
inline constexpr const char* kNSFileReferenceCount = "NSFileReferenceCount";
inline constexpr const char* kNSFileSystemNumber = "NSFileSystemNumber";
inline constexpr const char* kNSFileSystemFileNumber = "NSFileSystemFileNumber";
inline constexpr const char* kNSFileDeviceIdentifier = "NSFileDeviceIdentifier";
inline constexpr const char* kNSFileAppendOnly = "NSFileAppendOnly";
// Values of NSFileType.
inline constexpr const char* kNSFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* kNSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* kNSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* kNSFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr const char* kNSFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr const char* kNSFileTypeSocket = "NSFileTypeSocket";
inline constexpr const char* kNSFileTypeUnknown = "NSFileTypeUnknown";
inline constexpr const char* kNSFileTypePackage = "NSFileTypePackage";
// Keys the augmented dictionary adds.
inline constexpr const char* kNSFileName = "NSFileName";
inline constexpr const char* kNSDisplayName = "NSDisplayName";
inline constexpr const char* kNSIsWritable = "NSIsWritable";
inline constexpr const char* kNSFileResourceSize = "NSFileResourceSize";
inline constexpr const char* kNSIsAlias = "NSIsAlias";

// A date value (seconds since 2001) as a Linux time, to the nanosecond.
macfs::Timestamp timestampFromDate(double secondsSince2001);

// A Linux time as a date value (seconds since 2001).
Value dateFromTimestamp(const macfs::Timestamp& t);

// The platform's attribute dictionary of an item, with this machine's owner and group IDs
// and account names (a name only where the machine knows the account). Numbers have the C
// types of the platform's stat fields; the flags appear only when set.
Value attributeDictionary(const ops::ItemAttributes& a);
// The same with the augmented entries (only the plain dictionary when there are none).
Value augmentedAttributeDictionary(const ops::AugmentedAttributes& a);

// The changes a dictionary asks for; keys it does not know are ignored, and owner and
// group IDs are turned from the client's numbering into this machine's.
ops::AttributeChanges attributeChangesFrom(const Value& dictionary, const VLIDMappingDelegateProtocol& ids);

}  // namespace ha
