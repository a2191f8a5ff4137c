#pragma once
// Kinds of items as the desktop names them ("Folder", "plain text document"), from the
// shared MIME database through GIO: the type is found from the name and, where the name does
// not settle it, from the first bytes of the content. A final symbolic link is the link.
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class ItemKinds {
 public:
  virtual ~ItemKinds() = default;
  // The kind text of the item at `path`; a Darwin errno when it cannot be looked at.
  virtual Result<std::string> kindString(const std::string& path) = 0;
  // The kind text of a document with this extension ("" for none: a generic document).
  virtual std::string kindForExtension(const std::string& extension) = 0;
};

}  // namespace ha::macfs
