#pragma once
// The background delete: removes items of a folder (files, links, folders and packages with
// everything inside) and reports counts and progress on the way. A counting pass comes
// first; then the operation holds until the client releases it with "unpause".
//
// Beneath each top-level item the walk goes by held folders (macfs/held_folders.h): every
// folder is opened without following a link and its entries are listed, looked at and
// removed relative to it, so an item swapped for a link after it was counted is removed as
// the link it has become and nothing outside the tree is touched. A refused removal gets
// the repairs of a removal by path (unlock, drop the ACL, open a folder's owner bits, on
// the item and on the folder holding it when that is part of the tree) and one more try.
//
// Unlike the platform's task, FIFOs, sockets and device nodes are removed and counted as
// files are (left alone, they kept their folder, and the item, from going), and the task
// ends with the error of the first top-level item that failed (not of the last item,
// which let a failure followed by a success read as success).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/tasks/discrete_task.h"
#include "filemanager/tasks/discrete_task_kinds.h"

namespace ha::macfs {
class HeldFolder;
class Store;
}  // namespace ha::macfs

class VLFileManagerAsyncDelete : public ha::tasks::TaskOperation {
 public:
  VLFileManagerAsyncDelete(std::weak_ptr<VLFileManager> fileManager, std::string targetPath,
                           std::vector<std::string> items);

  void main() override;

  // Left out: the counting pass and the hold.
  bool skipPreflight = false;
  // For tests: runs between the look at a folder and its listing, with the folder's path.
  std::function<void(const std::string& path)> beforeListingFolder;

  bool paused() const { return paused_.load(); }
  void setPaused(bool p) { paused_.store(p); }
  bool preflightComplete() const { return preflightComplete_.load(); }
  uint32_t totalItemCount() const { return totalItemCount_.load(); }
  uint64_t totalDataSize() const { return totalDataSize_.load(); }
  uint32_t totalDisplayItemCount() const { return totalDisplayItemCount_.load(); }
  uint32_t processedItemCount() const { return processedItemCount_.load(); }
  uint64_t processedDataSize() const { return processedDataSize_.load(); }
  uint32_t processedDisplayItemCount() const { return processedDisplayItemCount_.load(); }
  double percentComplete() const { return percentComplete_.load(); }

 private:
  struct Place;
  struct Walk;
  // What the walk needs to know of an item.
  struct ItemFacts {
    bool isFolder;
    bool isPackage;
    uint64_t forkBytes;  // data and resource fork
  };
  // The facts of the item, from its augmented attributes (never following a link); none,
  // with the error recorded, when they cannot be read.
  std::optional<ItemFacts> lookAt(Walk& walk, const Place& place);
  bool preflightItem(Walk& walk, const Place& place);
  [[nodiscard]] bool deleteItem(Walk& walk, const Place& place);
  [[nodiscard]] bool removeEntry(Walk& walk, const Place& place, bool isFolder);
  // Runs `step` on the top-level item `name` with the folder holding it; false when the
  // manager is gone (the work then stops as if cancelled).
  bool onTopLevelItem(const std::string& name, const std::function<bool(Walk&, const Place&)>& step);
  void updateProgress();

  const std::weak_ptr<VLFileManager> fileManager_;
  const std::string targetPath_;
  const std::vector<std::string> items_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> preflightComplete_{false};
  std::atomic<uint32_t> totalItemCount_{0}, totalDisplayItemCount_{0};
  std::atomic<uint32_t> processedItemCount_{0}, processedDisplayItemCount_{0};
  std::atomic<uint64_t> totalDataSize_{0}, processedDataSize_{0};
  std::atomic<double> percentComplete_{0};
  uint32_t nestedPackageCount_ = 0;  // the work's thread only
};

class VLFileManagerDeleteItemDiscreteTask : public VLFileManagerDiscreteTask {
 public:
  VLFileManagerDeleteItemDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                                      std::shared_ptr<VLFileManagerAsyncDelete> operation);
  // Reads "abort" and "unpause"; answers nothing once the work has finished.
  std::optional<ha::Value> probeWithArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;

 private:
  VLFileManagerAsyncDelete& deletion() const;
};

namespace ha::tasks {
// The delete task of the items at `request.path`; none without a folder or item names.
std::shared_ptr<VLFileManagerDiscreteTask> makeDeleteTask(const std::shared_ptr<VLFileManager>& fm,
                                                          const DiscreteTaskRequest& request);
}  // namespace ha::tasks
