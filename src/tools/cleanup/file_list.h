#pragma once
// The cleanup tool's file list: a property-list dictionary with "localDomain" (machine-wide
// entries, beneath the -v folder) and "userDomain" (entries beneath each user's home), each
// a dictionary whose "objectList" is an array of {"filePath": path, "deleteOnlyIfEmpty": bool}.
#include <optional>
#include <string>
#include <vector>

namespace ha {

struct ListedItem {
  std::string filePath;
  bool deleteOnlyIfEmpty = false;
};

struct FileList {
  std::vector<ListedItem> localDomain;
  std::vector<ListedItem> userDomain;
};

// Entries without a "filePath" text are skipped. Nothing (the reason in *error) when the
// file is not a property-list dictionary.
std::optional<FileList> readFileList(const std::string& path, std::string* error);

// Deletes the entries beneath `rootFolder`: the others at once, then the conditional ones
// (kept unless empty folders) by descending "filePath", so that inner folders go first.
// Every failure and every kept non-empty folder is logged; the answer is false when an
// entry could not be deleted or looked at.
[[nodiscard]] bool deleteListedItems(const std::string& rootFolder, const std::vector<ListedItem>& items);

// `rootFolder` and `filePath` joined by one "/", as the log names an entry.
std::string listedItemPath(const std::string& rootFolder, const std::string& filePath);

}  // namespace ha
