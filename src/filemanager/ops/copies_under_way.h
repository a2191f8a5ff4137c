#pragma once
// Copies written under a temporary name beside their final one, and what a run that ended
// abruptly left of them. Before a temporary item is made, a note naming it goes into the
// agent's support folder ("copies under way", root's, 0700); the note goes again once the
// copy has been renamed into place or removed. At the next start the items the notes still
// name are removed (locks lifted first), and then the notes.
//
// A user may have swapped the folder of a temporary for a link, or put something else
// under its name, by then; so the next start removes nothing it reaches through a link.
// A note made in a held folder records the folder's volume, inode and path and the item's
// hidden name, and, once the item is made, its inode: the folder is opened by that path
// with no link on the way and must be the same folder, and the entry is removed only when
// it is that very item. A note without the folder's identity (made by path, or by an older
// run) or without the item's inode (the run ended before it was told) names an entry
// under a hidden name in a folder reached with no link on the way; of it only what is no
// folder, and carries no lock, is removed (a name, never a tree it cannot tell is ours).
//
// Notes are written without flushing them to the disk: they outlive the agent's process
// (a SIGKILL, a crash), not the machine's. A process that may not write the support folder
// (an agent that is not root) keeps no notes; its copies are still never seen half-written
// under their final names.
#include <cstdint>
#include <optional>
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
  // The temporary item `name` (one component) of the held folder `folder`; noted by path as
  // above where the store cannot tell the folder's identity.
  CopyUnderWay(const macfs::HeldFolder& folder, const std::string& name, CopyNoteBatch* batch = nullptr);
  ~CopyUnderWay();
  CopyUnderWay(CopyUnderWay&& other) noexcept;
  CopyUnderWay& operator=(CopyUnderWay&& other) noexcept;
  CopyUnderWay(const CopyUnderWay&) = delete;
  CopyUnderWay& operator=(const CopyUnderWay&) = delete;

  void finish();
  // The temporary was made, and is the item with this inode: noted, so that the next start
  // removes that item and nothing else found under its name.
  void made(uint64_t inode);
  // The item was not made after all (its name was found taken): the note no longer names
  // it, so that a later start leaves whatever holds that name alone.
  void withdraw();

 private:
  std::string note_;
  CopyNoteBatch* batch_ = nullptr;  // the batch that noted the item
  uint64_t inodeAt_ = 0;            // where the item's inode goes in the note; 0: no place for it
};

// One note for the temporary items of many copies (those of one folder): opened at the
// first, each item's entry appended with one write before the item is made, and removed
// when the batch ends. An item renamed into place stays named until then: at the next
// start nothing is found at its temporary name. Not shared between threads.
class CopyNoteBatch {
 public:
  CopyNoteBatch() = default;
  ~CopyNoteBatch();
  CopyNoteBatch(const CopyNoteBatch&) = delete;
  CopyNoteBatch& operator=(const CopyNoteBatch&) = delete;

  // Where the entry begins in the note; nothing when it could not be written (a process
  // that keeps no notes).
  std::optional<uint64_t> add(const std::string& entry);
  // Takes the last entry added out of the note again (an item that was not made).
  void withdrawLast();
  // Writes `text` over the note's bytes at `offset` (within an entry added).
  void patch(uint64_t offset, const std::string& text);
  // Takes every entry out of the note, which stays for the next copies: a batch lent to one
  // copy after another is emptied between them rather than made and removed each time.
  void clear();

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
