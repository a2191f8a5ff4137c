#pragma once
// The load task: flattens items of a folder (files with both forks, folders with everything
// inside, symbolic links) into an item stream (item_stream.h) that the client takes piece
// by piece from the "data" of its probe replies. A counting pass comes first; then the
// operation holds until the client releases it with "unpause"; then it writes only as fast
// as the client drains the 512 KiB buffer. A probe never waits: it takes the bytes there.
//
// Beneath each top-level item the walk goes by held folders (macfs/held_folders.h). A file
// is opened without following a link and streamed only when it is the inode its "attr"
// names, so an item swapped for a link or another file meanwhile is never streamed.
// Devices, sockets and FIFOs are neither counted nor written (counting them kept a save
// given the load's "count" waiting for items that never came), and a name that is not
// valid UTF-8 fails its item with 92 (EILSEQ) instead of vanishing from the stream.
#include <memory>
#include <string>
#include <vector>

#include "filemanager/tasks/discrete_task_kinds.h"
#include "filemanager/tasks/stream_operation.h"

namespace ha::macfs {
class HeldFolder;
}

class VLFileManagerAsyncFlatten : public ha::tasks::StreamOperation {
 public:
  VLFileManagerAsyncFlatten(std::weak_ptr<VLFileManager> fileManager, std::string targetPath,
                            std::vector<std::string> items, std::shared_ptr<VLBFIFOBuffer> stream);
  void main() override;

  // Left out: the counting pass and the hold.
  bool skipPreflight = false;
  bool preflightComplete() const { return preflightComplete_.load(); }
  uint32_t totalDisplayItemCount() const { return totalDisplayItemCount_.load(); }

 private:
  struct Walk;
  bool onTopLevelItem(const std::string& name, bool counting);
  bool preflightItem(Walk& walk, const ha::macfs::HeldFolder& folder, const std::string& name);
  bool flattenItem(Walk& walk, const ha::macfs::HeldFolder& folder, const std::string& name);

  const std::weak_ptr<VLFileManager> fileManager_;
  const std::string targetPath_;
  const std::vector<std::string> items_;
  std::atomic<bool> preflightComplete_{false};
  std::atomic<uint32_t> totalDisplayItemCount_{0};
};

class VLFileManagerLoadItemDiscreteTask : public VLFileManagerDiscreteTask {
 public:
  VLFileManagerLoadItemDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                                    std::shared_ptr<VLFileManagerAsyncFlatten> operation);
  // Reads "abort", "pause" and "unpause"; hands out the waiting stream bytes in "data".
  std::optional<ha::Value> probeWithArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;

 private:
  VLFileManagerAsyncFlatten& flattening() const;
};

namespace ha::tasks {
// The load task of the items at `request.path`; none without a folder or item names.
std::shared_ptr<VLFileManagerDiscreteTask> makeLoadTask(const std::shared_ptr<VLFileManager>& fm,
                                                        const DiscreteTaskRequest& request);
}  // namespace ha::tasks
