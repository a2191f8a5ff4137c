/*
 * Reads a property-list file into the two deletion lists, failing only when the file as a whole is
 * unusable.
 */
#include "tools/cleanup/file_list.h"

#include "base/plist.h"

namespace ha {
namespace {

std::vector<ListedItem> itemsOfDomain(const Value& list, const char* domain) {
  std::vector<ListedItem> items;
  const Value* d = list.find(domain);
  const Value* objects = d ? d->find("objectList") : nullptr;
  // A missing or misshapen domain yields an empty list, not an error.
  if (!objects || !objects->isArray()) return items;
  for (const Value& entry : objects->arrayValue()) {
    const Value* path = entry.find("filePath");
    if (!path || !path->isString()) continue;
    const Value* onlyIfEmpty = entry.find("deleteOnlyIfEmpty");
    // Without the flag the entry is deleted unconditionally, a folder with its contents.
    items.push_back({path->stringValue(), onlyIfEmpty && onlyIfEmpty->boolValue()});
  }
  return items;
}

}  // namespace

std::optional<FileList> readFileList(const std::string& path, std::string* error) {
  auto list = readPropertyListFile(path, error);
  if (!list) return std::nullopt;
  if (!list->isDictionary()) {
    *error = "not a dictionary";
    return std::nullopt;
  }
  // Order must match FileList's fields: swapped, home entries would be deleted beneath the
  // machine-wide root.
  return FileList{itemsOfDomain(*list, "localDomain"), itemsOfDomain(*list, "userDomain")};
}

}  // namespace ha
