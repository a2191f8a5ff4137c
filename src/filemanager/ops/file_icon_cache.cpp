#include "filemanager/ops/file_icon_cache.h"

#include "filemanager/ops/edge.h"

namespace ha::ops {
namespace {

constexpr uint32_t kFolderType = 0x666F6C64;        // 'fold'
constexpr uint32_t kGenericFolderType = 0x666C6472;  // 'fldr'
constexpr uint32_t kBlankType = 0x20202020;          // '    '
constexpr uint32_t kUnknownType = 0x3F3F3F3F;        // '????'

}  // namespace

std::string fileTypeForHFSTypeCode(uint32_t type) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) text += char((type >> shift) & 0xFF);
  return text + "'";
}

FileIconCache::FileIconCache(Icon unknownIcon, std::string folderExtension)
    : unknownIcon_(std::move(unknownIcon)), folderExtension_(std::move(folderExtension)) {}

void FileIconCache::setFileManager(std::weak_ptr<VLFileManager> fm) {
  std::lock_guard lock(monitor_);
  fileManager_ = std::move(fm);
}

std::shared_ptr<VLFileManager> FileIconCache::fileManager() const {
  std::lock_guard lock(monitor_);
  auto fm = fileManager_.lock();
  return fm ? fm : VLFileManager::sharedFileManager();
}

void FileIconCache::setLookup(IconLookup lookup) {
  std::lock_guard lock(monitor_);
  lookup_ = std::move(lookup);
}

void FileIconCache::flush() {
  std::lock_guard lock(monitor_);
  byExtension_.clear();
  byTypeText_.clear();
}

Icon FileIconCache::fileIconImageWithExtension(const std::optional<std::string>& extension, uint32_t type,
                                               uint32_t /*creator*/) {
  std::lock_guard lock(monitor_);
  if (extension && type == kFolderType && *extension == folderExtension_) return byType(kGenericFolderType);
  if (!extension || extension->empty()) {
    if (type == 0 || type == kBlankType || type == kUnknownType) return unknownIcon_;
    return byType(type);
  }
  return byKey(byExtension_, *extension);
}

Icon FileIconCache::byType(uint32_t type) { return byKey(byTypeText_, fileTypeForHFSTypeCode(type)); }

Icon FileIconCache::byKey(std::map<std::string, Icon>& cache, const std::string& key) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto icon = ask(key);
  if (!icon) return unknownIcon_;
  cache.emplace(key, *icon);
  return *icon;
}

// Under the monitor.
std::optional<Icon> FileIconCache::ask(const std::string& key) {
  if (lookup_) return lookup_(key);
  auto fm = fileManager_.lock();
  if (!fm) fm = VLFileManager::sharedFileManager();
  return perform(*fm, "iconForFileType:", {AuditArg::text(key)}, iconForFileType, key).value;
}

}  // namespace ha::ops
