#pragma once
// The save task: rebuilds the items of an item stream (item_stream.h) that the client
// sends piece by piece in the "data" of its probes, in a destination folder: files with
// both forks, folders with everything inside, symbolic links, with their attributes and
// extended attributes. It resolves name clashes (replace, rename, or -48), gives the
// items the destination folder's owner unless asked to keep the stream's, and collects the
// paths of what it made for the client.
//
// The stream is outside input, so unlike the platform's save:
//   - a name that is empty, ".", "..", holds "/" or NUL or exceeds 255 bytes ("dUseName"
//     too) is a stream fault (-8902) before anything is made;
//   - every item is made relative to its folder's held descriptor (a new file exclusively,
//     never through a link, at 0600; a folder at 0700) and finished through it without
//     following links, so nothing can be redirected through a path swapped for a link;
//   - atoms are read only within the stream's limits, and folders nest at most 1024 deep;
//   - a replacement swaps the new item in (RENAME_EXCHANGE) and then removes the old one: a
//     failed exchange, or a failed removal swapped back, removes the new item and keeps the
//     old one (removing first lost the old item whenever the move then failed);
//   - owner and group go first (an owner change clears set-ID bits), then the mode and
//     dates, the immutable flag last (nothing changes an immutable item).
// An empty entry ("item" then "meti", which other writers leave for devices and FIFOs)
// reads as nothing and counts as one item, as its writer counted it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/tasks/discrete_task_kinds.h"
#include "filemanager/tasks/item_stream.h"
#include "filemanager/tasks/stream_operation.h"

namespace ha::macfs {
class HeldFolder;
}

class VLFileManagerAsyncInflate : public ha::tasks::StreamOperation {
 public:
  VLFileManagerAsyncInflate(std::weak_ptr<VLFileManager> fileManager, std::string destPath,
                            std::shared_ptr<VLBFIFOBuffer> stream);
  void main() override;

  // Options; a probe may switch them on while the work runs, never off.
  std::atomic<bool> replaceItemAtDestination{false}, renameItemAtDestination{false}, assertOwnership{false},
      hideExtensionAtDestination{false};
  void setTotalItemCount(uint32_t n) { totalItemCount_.store(n); }
  // Once every item of the total is made, the work waits for a further top-level item and
  // nothing is left unread, no more input is taken: the wait ends, and the work with it.
  // The total may have been lowered since the work began waiting (an item gone from the
  // source after the count).
  void endInputIfComplete();
  void setTotalFileSize(uint64_t n) { totalFileSize_.store(n); }
  // Set before the work starts: which made items to report (0 none, 2 all, else the
  // top-level ones) and the name of the stream's first item.
  int32_t itemCollectionMode = 0;
  std::optional<std::string> seedName;
  // Set before the work starts: the pause after each round of the stream, for more of it to
  // arrive. A caller that hands over a stream already whole and write-locked (the fuzz
  // target) sets none.
  std::chrono::milliseconds pollInterval{VLFileManagerDiscreteTask::kPollMilliseconds};

  // The paths of the items made, once the work has ended with any.
  std::optional<ha::Value::Array> createdItems() const;

 private:
  struct Folder;
  struct Build;
  bool inflateToPath(const Folder& folder, bool* emptyEntry);
  bool inflateFileOrFolder(const Folder& folder, Build& build, bool isFile);
  bool inflateLink(const Folder& folder, Build& build);
  bool inflateDataFork(const Folder& folder, Build& build);
  bool inflateResourceFork(const Folder& folder, const std::string& name);
  bool inflateFolder(const Folder& folder, Build& build, bool isPackage);
  [[nodiscard]] bool applyAttributes(const Folder& folder, const std::string& name, const ha::Value& attributes);
  [[nodiscard]] bool replaceExisting(const Folder& folder, Build& build);
  // Reads the next atom, or skips one not expected: false when the stream is broken.
  std::optional<VLBAtom> nextAtom();
  // The first atom of a top-level item; nothing when the stream ended cleanly before it
  // (its input ended with every counted item made).
  std::optional<VLBAtom> nextItemAtom();
  bool allCountedItemsMade() const;
  bool skipAtom(const VLBAtom& atom);

  const std::weak_ptr<VLFileManager> fileManager_;
  const std::string destPath_;
  ha::itemstream::AtomReader reader_;
  std::atomic<bool> awaitingItem_{false};  // reading the first atom of a top-level item
  // The work's thread only.
  VLFileManager* fm_ = nullptr;
  int32_t recursiveDepth_ = 0;
  std::optional<uint32_t> parentOwnerID_, parentGroupID_;
  std::optional<ha::Value::Array> collector_;

  mutable std::mutex createdMutex_;
  std::optional<ha::Value::Array> createdItems_;
};

class VLFileManagerSaveItemDiscreteTask : public VLFileManagerDiscreteTask {
 public:
  VLFileManagerSaveItemDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                                    std::shared_ptr<VLFileManagerAsyncInflate> operation);
  // "size", "count", "dReplace", "dRename", "dOwner", "dHideExt", "dUseName", "cItemMode".
  void setInitialArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;
  // Takes the stream's next piece from "data"; after the work ended, hands out "cItems" once.
  std::optional<ha::Value> probeWithArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;

 private:
  VLFileManagerAsyncInflate& inflation() const;
  bool didDeliverCreatedItems_ = false;  // probes are one session's, one at a time
};

namespace ha::tasks {
// The save task into the folder `request.path`; none without one.
std::shared_ptr<VLFileManagerDiscreteTask> makeSaveTask(const std::shared_ptr<VLFileManager>& fm,
                                                        const DiscreteTaskRequest& request);
}  // namespace ha::tasks
