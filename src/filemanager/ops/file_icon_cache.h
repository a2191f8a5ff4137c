#pragma once
// FileIconCache: icon images by file extension and by file type, asked of a file manager
// once and kept. Every lookup and flush runs under the cache's own lock. Nothing in the
// agent asks for one; a manager's owner makes it on demand.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/packages.h"

namespace ha::ops {

// The platform's text of a file type: the four characters in single quotes ("'TEXT'").
std::string fileTypeForHFSTypeCode(uint32_t type);

class FileIconCache {
 public:
  // Asks for the icon of a type text or an extension; none when there is no image.
  using IconLookup = std::function<std::optional<Icon>(const std::string& typeOrExtension)>;

  // `unknownIcon` answers whatever has no image; `folderExtension` is the extension the
  // desktop gives folders (the main bundle's "FILE_EXT_FOLDER").
  explicit FileIconCache(Icon unknownIcon = {}, std::string folderExtension = "folder");

  // The manager asked for icons (borrowed); with none set, the shared instance.
  void setFileManager(std::weak_ptr<VLFileManager> fm);
  std::shared_ptr<VLFileManager> fileManager() const;
  // Replaces the manager's iconForFileType: as the source of icons.
  void setLookup(IconLookup lookup);

  void flush();

  // The icon for an extension (or none) and a file type; the creator is not used.
  Icon fileIconImageWithExtension(const std::optional<std::string>& extension, uint32_t type, uint32_t creator);

 private:
  Icon byType(uint32_t type);
  Icon byKey(std::map<std::string, Icon>& cache, const std::string& key);
  std::optional<Icon> ask(const std::string& key);

  mutable std::mutex monitor_;
  std::map<std::string, Icon> byExtension_;
  std::map<std::string, Icon> byTypeText_;
  Icon unknownIcon_;
  std::string folderExtension_;
  std::weak_ptr<VLFileManager> fileManager_;
  IconLookup lookup_;
};

}  // namespace ha::ops
