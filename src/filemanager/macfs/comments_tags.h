#pragma once
// Finder comments and tags, kept where the client's platform keeps them: the attributes
// com.apple.metadata:kMDItemFinderComment and com.apple.metadata:_kMDItemUserTags, binary
// property lists of a string and of an array of strings. Built by the ACL, comment and
// tag family.
#include <optional>
#include <string>
#include <vector>

#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

class CommentsAndTags {
 public:
  virtual ~CommentsAndTags() = default;
  // None when the item has no comment.
  virtual Result<std::optional<std::string>> finderComment(const Item& item) = 0;
  // An empty comment removes it.
  virtual Status setFinderComment(const Item& item, const std::string& comment) = 0;
  // Each tag as the client writes it ("Name\n6" with its colour number).
  virtual Result<std::vector<std::string>> finderTags(const Item& item) = 0;
  // No tags removes the attribute.
  virtual Status setFinderTags(const Item& item, const std::vector<std::string>& tags) = 0;
};

}  // namespace ha::macfs
