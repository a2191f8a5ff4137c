#pragma once
// Copies written under a temporary name beside their final one, and what a run that ended
// abruptly left of them. Before a temporary item is made, a note naming it goes into the
// agent's support folder ("copies under way", root's, 0700); the note goes again once the
// copy has been renamed into place or removed. At the next start every item a note still
// names is removed (locks lifted first), when its name is a hidden one as the temporary
// names are, and then the note.
//
// Notes are written without flushing them to the disk: they outlive the agent's process
// (a SIGKILL, a crash), not the machine's. A process that may not write the support folder
// (an agent that is not root) keeps no notes; its copies are still never seen half-written
// under their final names.
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

// The note of one temporary item, removed with the object (or by finish()).
class CopyUnderWay {
 public:
  CopyUnderWay() = default;
  explicit CopyUnderWay(const std::string& temporaryPath);
  ~CopyUnderWay();
  CopyUnderWay(CopyUnderWay&& other) noexcept;
  CopyUnderWay& operator=(CopyUnderWay&& other) noexcept;
  CopyUnderWay(const CopyUnderWay&) = delete;
  CopyUnderWay& operator=(const CopyUnderWay&) = delete;

  void finish();

 private:
  std::string note_;
};

// The folder of the notes.
std::string copiesUnderWayFolder();

// Removes the items the notes of earlier runs name, and the notes. Runs once at start,
// before the first session.
void removeLeftoverCopies(VLFileManager& fm, macfs::Store& store);

}  // namespace ha::ops
