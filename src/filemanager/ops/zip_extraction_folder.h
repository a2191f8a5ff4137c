#pragma once
// Where an extraction writes before anything reaches the destination: a hidden folder that
// only the agent can enter, made inside the destination folder (so its items move into
// place by rename) and reached through descriptors. unzip runs as root and follows any
// link on its way; the destination's owner can plant links in the destination at any
// moment, but not inside this folder. What unzip made is then moved into the destination
// through held folders, which never follow a link.
#include <cstdint>
#include <memory>
#include <string>

#include "filemanager/macfs/store.h"

namespace ha::ops {

class ZipExtractionFolder {
 public:
  // Made in the held `destination`; nothing (with the Darwin errno in *error) when it
  // cannot be.
  static std::unique_ptr<ZipExtractionFolder> make(macfs::Store& store, const macfs::HeldFolder& destination,
                                                   int* error);
  // Removes what is still inside, then the folder itself (best effort: a leftover hidden
  // folder is the agent's own and holds nothing of anyone else's).
  ~ZipExtractionFolder();
  ZipExtractionFolder(const ZipExtractionFolder&) = delete;
  ZipExtractionFolder& operator=(const ZipExtractionFolder&) = delete;

  const macfs::HeldFolder& held() const { return *held_; }
  // The path the archiver is given for the folder.
  std::string toolPath() const { return store_.toolPath(*held_); }

 private:
  ZipExtractionFolder(macfs::Store& store, const macfs::HeldFolder& destination, std::string name,
                      std::unique_ptr<macfs::HeldFolder> held);
  macfs::Store& store_;
  const macfs::HeldFolder& destination_;
  std::string name_;
  std::unique_ptr<macfs::HeldFolder> held_;
};

// Moves every entry of `from` into `into`, as "unzip -o" would have written it there: an
// entry missing there is renamed in; a folder where a folder is gets its entries merged in
// the same way; a file or link takes the place of a file or link there (a link is replaced,
// never followed). A folder where the other is not, and a folder where a link is, are left
// as they are and fail: unzip writes nothing beneath a link here. Goes on past an entry it
// cannot place; 0 or the Darwin errno of the first failure.
int placeExtractedItems(macfs::Store& store, const macfs::HeldFolder& from, const macfs::HeldFolder& into);

}  // namespace ha::ops
