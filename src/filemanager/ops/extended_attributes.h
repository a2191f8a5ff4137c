#pragma once
// Extended attributes by path, under the client's names (macfs/attributes.h says where
// they live). Every operation acts on the item itself: a final symbolic link's own
// attributes, never its target's. Each leaves 0 or the Darwin errno of what failed, except
// where it says otherwise. The whole-set operations skip the manager's exclude list
// (Finder info and resource fork, which the catalog and fork operations carry) when asked.
#include <map>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

using AttributeSet = std::map<std::string, Bytes>;
struct AttributeSetRead {
  std::optional<AttributeSet> set;
};
struct AttributeRead {
  std::optional<Bytes> value;
};
AuditArg auditResult(const AttributeSetRead& r);
AuditArg auditResult(const AttributeRead& r);

// doExtendedAttributesExistAtPath:useExcludeList:. NO when the item has none (leaving 0),
// or only excluded ones, or its names cannot be read (leaving that errno).
Outcome<bool> doExtendedAttributesExistAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                              bool useExcludeList);

// getExtendedAttributesAtPath:useExcludeList:. Nil with the errno when any name or value
// cannot be read (never a part of the set as a success); nil leaving 0 when there is none.
// An attribute removed while the set is read is no longer part of it.
Outcome<AttributeSetRead> getExtendedAttributesAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                      bool useExcludeList);

// getExtendedAttributeNamed:atPath:. An empty value is nil leaving 0.
Outcome<AttributeRead> getExtendedAttributeNamed(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                                 const std::string& path);

// setExtendedAttributeNamed:atPath:toData:. Creates or replaces; nil removes, and removing
// what is not there answers NO leaving 93 (ENOATTR).
Outcome<bool> setExtendedAttributeNamed(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                        const std::string& path, const std::optional<Bytes>& value);
// removeExtendedAttributeNamed:atPath:.
Outcome<bool> removeExtendedAttributeNamed(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                           const std::string& path);

// removeExtendedAttributesAtPath:useExcludeList:. Removes each name, going on after a
// failure, which makes the answer NO with its errno. Names that cannot be read answer YES,
// leaving that errno.
Outcome<bool> removeExtendedAttributesAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                             bool useExcludeList);

// setExtendedAttributes:atPath:. Replaces every attribute but the excluded ones with the
// set (a dictionary of data values; null or empty removes them all), writing in the set's
// order; an excluded name in the set is overwritten. All or nothing: the old attributes are
// read first, and any failure puts them back and answers NO with the errno of the
// failure. A set holding something else than data values changes nothing and answers NO
// leaving -50.
Outcome<bool> setExtendedAttributes(VLFileManager& fm, macfs::Store& store, const Value& set, const std::string& path);

}  // namespace ha::ops
