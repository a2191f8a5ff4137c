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
#include <cstdint>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

class CopyNoteBatch;

// The note of one temporary item, removed with the object (or by finish()). With a batch,
// the item is noted in the batch's note instead, which goes when the batch ends.
class CopyUnderWay {
 public:
  CopyUnderWay() = default;
  explicit CopyUnderWay(const std::string& temporaryPath, CopyNoteBatch* batch = nullptr);
  ~CopyUnderWay();
  CopyUnderWay(CopyUnderWay&& other) noexcept;
  CopyUnderWay& operator=(CopyUnderWay&& other) noexcept;
  CopyUnderWay(const CopyUnderWay&) = delete;
  CopyUnderWay& operator=(const CopyUnderWay&) = delete;

  void finish();
  // The item was not made after all (its name was found taken): the note no longer names
  // it, so that a later start leaves whatever holds that name alone.
  void withdraw();

 private:
  std::string note_;
  CopyNoteBatch* batch_ = nullptr;  // the batch that noted the item
};

// One note for the temporary items of many copies (those of one folder): opened at the
// first, each item's path appended with one write before the item is made, and removed
// when the batch ends. An item renamed into place stays named until then: at the next
// start nothing is found at its temporary name. Not shared between threads.
class CopyNoteBatch {
 public:
  CopyNoteBatch() = default;
  ~CopyNoteBatch();
  CopyNoteBatch(const CopyNoteBatch&) = delete;
  CopyNoteBatch& operator=(const CopyNoteBatch&) = delete;

  // False when the note could not be written (a process that keeps no notes).
  bool add(const std::string& temporaryPath);
  // Takes the last entry added out of the note again (an item that was not made).
  void withdrawLast();

 private:
  std::string note_;
  int fd_ = -1;
  uint64_t written_ = 0;    // the bytes of whole entries
  uint64_t lastEntry_ = 0;  // where the last entry added begins; written_ when there is none
};

// The folder of the notes.
std::string copiesUnderWayFolder();

// Removes the items the notes of earlier runs name, and the notes. Runs once at start,
// before the first session.
void removeLeftoverCopies(VLFileManager& fm, macfs::Store& store);

}  // namespace ha::ops
