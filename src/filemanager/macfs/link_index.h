#pragma once
// The names of a volume's files with more than one link, as a change journal saw them
// arrive, so that a write through one name marks the folders of all of them. Files are known
// by handle and names by their folder's handle and the entry's name, so renamed folders need
// no update. The last name each file got recently is kept too: a second name arriving (a hard
// link made) then finds the first. Both tables are bounded; what falls out of them reads as
// "not all names known", never as "no other name".
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace ha::macfs {

class LinkIndex {
 public:
  using Name = std::pair<std::string, std::string>;  // folder handle, entry name

  // The file of handle `file` got the name (made, linked or moved there).
  void arrived(const std::string& file, const Name& name);
  // The file lost the name (unlinked or moved away).
  void left(const std::string& file, const Name& name);
  // A write through `name` found the file with `links` links: every name known of it, this
  // one included (none when it has one link: it is then known to need no look until a name
  // arrives for it).
  const std::set<Name>& wroteThrough(const std::string& file, const Name& name, uint64_t links);
  // Whether the file is known to have more than one name, and those names.
  bool hasOtherNames(const std::string& file) const { return multi_.count(file) > 0; }
  const std::set<Name>& namesOf(const std::string& file) const { return multi_.at(file); }
  // Whether a write to the file needs its link count looked up: not when it was seen with one
  // link and no name arrived for it since, nor when the one name it has was seen arriving (a
  // second name would have been seen too, and marks its own folder where it arrives).
  bool needsLinkCount(const std::string& file) const;
  // Forgets every file: the handles mean nothing on another device.
  void clear();

 private:
  std::unordered_map<std::string, std::set<Name>> multi_;  // files with more than one link
  std::unordered_map<std::string, Name> recent_;           // the last name given to a file
  std::unordered_set<std::string> single_;                 // files seen with one link
};

}  // namespace ha::macfs
