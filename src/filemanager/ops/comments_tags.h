#pragma once
// Finder comments and tags, kept where the client's platform keeps them: the attributes
// com.apple.metadata:kMDItemFinderComment (a property list of a string, or plain UTF-8
// text) and com.apple.metadata:_kMDItemUserTags (a binary property list of an array), read
// and written through the attribute operations, whose codes they leave. A nil path leaves
// -43. No command reaches them; the copy and archive operations use them.
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

inline constexpr const char* kFinderCommentAttribute = "com.apple.metadata:kMDItemFinderComment";
inline constexpr const char* kFinderTagsAttribute = "com.apple.metadata:_kMDItemUserTags";

AuditArg auditResult(const std::optional<Value>& v);

// getFinderCommentFromFile:. "" unless the manager's readFinderCommentDirectly is set, and
// for an item without a comment; nil only for a value that is neither a property-list
// string nor UTF-8 text.
Outcome<std::optional<std::string>> getFinderCommentFromFile(VLFileManager& fm, macfs::Store& store,
                                                             const std::optional<std::string>& path);
// The comment as its attribute holds it, whatever readFinderCommentDirectly says: what
// the collections carry ("ks", "k"), since on Linux the attribute is the comment's only home.
Outcome<std::optional<std::string>> readFinderComment(VLFileManager& fm, macfs::Store& store,
                                                      const std::optional<std::string>& path);
// setFinderCommentInFile:to:. Writes nothing: NO, leaving 0.
Outcome<bool> setFinderCommentInFile(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path,
                                     const std::string& comment);
// getFinderTagsFromFile:. The array stored; nil when there is none or it is no array.
Outcome<std::optional<Value>> getFinderTagsFromFile(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path);
// setFinderTagsInFile:to:. A non-empty array is written as a binary property list; nil, an
// empty array or anything else removes the tags (NO, leaving 93, when there are none).
Outcome<bool> setFinderTagsInFile(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path,
                                  const Value& tags);

}  // namespace ha::ops
