#pragma once
// The aggregation task: walks items of a folder and sums them up: how many items, how many
// bytes their data and resource forks hold, the earliest creation date, the modification
// date and, with "calcHash", a content hash over names and fork contents that another
// machine computes the same way (content_hash.h gives it byte for byte). A client begins
// it with 1207 and probes it; the copy engine's verification aggregates the source and the
// copy on their two managers and compares the summaries.
//
// What is counted: regular files, folders (packages among them) and symbolic links; FIFOs,
// sockets and devices are left out. "size" adds the data and resource fork sizes of files
// and links; the creation date is the earliest of every counted item's, the modification
// date the first counted item's, moved later by each later file (never by a link or a
// folder). With "noAlis" an alias file is counted but adds nothing else; with "noRsrc"
// resource forks stay out of the hash (not out of "size").
//
// Beneath each top-level item the walk goes by held folders (macfs/held_folders.h), and a
// file is hashed only when the descriptor opened on it is the inode that was described, so
// nothing outside the tree is ever read. A name that is not valid UTF-8 fails its folder
// with 92 (EILSEQ): it can be neither hashed nor left out without a wrong summary.
//
// Unlike the platform's task, the error the task ends with is that of the first top-level
// item that failed, and the walk still visits every top-level item: the platform's kept
// the last item's, so a missing first item followed by a good one read as success. The
// probe always answers, waiting up to 50 ms for the work to end; a finished task's probe
// answers the same summary again. "unpause" only clears a flag: the work never holds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/value.h"
#include "filemanager/tasks/discrete_task.h"
#include "filemanager/tasks/discrete_task_kinds.h"

namespace ha::macfs {
class HeldFolder;
}

namespace ha::tasks {

// The kind's name in the dispatcher's table (discrete_task_kinds.h).
inline constexpr std::string_view kAggregateTaskKind = "aggregate";

// What an aggregation is asked for: the initial arguments "calcHash", "noAlis", "noRsrc".
struct AggregateOptions {
  bool calculateHash = false;
  bool ignoreAliasFiles = false;
  bool ignoreResourceForks = false;

  static AggregateOptions of(const DiscreteTaskArguments& initialArguments);
  DiscreteTaskArguments initialArguments() const;
};

// What an aggregation found, as its probe reports it.
struct AggregateSummary {
  int32_t status = 0;  // "stat": 10 finished, -10 failed or cancelled, 1 still running
  std::optional<Error> error;                // "err": the first failing top-level item's
  uint32_t count = 0;                        // "count"
  uint64_t size = 0;                         // "size": data and resource fork bytes
  std::optional<double> creationDate;        // "cTimestamp", seconds since 2001
  std::optional<double> modificationDate;    // "mTimestamp", seconds since 2001
  std::optional<Bytes> hashValue;            // "hashValue": 20 bytes, when hashing and one exists

  // Errors compare by domain and code, as they travel in "err".
  bool operator==(const AggregateSummary& other) const;
  // A probe reply's summary, and the reply (without "pfDone" and "prog") of a summary.
  static AggregateSummary ofReply(const DiscreteTaskArguments& reply);
  DiscreteTaskArguments reply() const;
};

// Aggregates `items` of `folder` on `fm` on the calling thread and answers what a probe of
// the finished task answers. `cancelled`, when given, is asked between items and chunks;
// once it says yes the summary is -10 with the user-cancelled error (Cocoa 3072).
AggregateSummary aggregateItems(const std::shared_ptr<VLFileManager>& fm, const std::string& folder,
                                const std::vector<std::string>& items, const AggregateOptions& options,
                                const std::function<bool()>& cancelled = {});

// The aggregation task of the items at `request.path`; none without a folder or item names.
std::shared_ptr<VLFileManagerDiscreteTask> makeAggregateTask(const std::shared_ptr<VLFileManager>& fm,
                                                             const DiscreteTaskRequest& request);

}  // namespace ha::tasks

class VLFileManagerAsyncAggregate : public ha::tasks::TaskOperation {
 public:
  VLFileManagerAsyncAggregate(std::weak_ptr<VLFileManager> fileManager, std::string targetPath,
                              std::vector<std::string> items, ha::tasks::AggregateOptions options = {});

  void main() override;

  // Asked between items and chunks besides the operation's own cancel(): once it says yes,
  // the work stops as if cancelled.
  std::function<bool()> stopWhen;

  // Cleared by "unpause"; nothing reads it.
  bool paused() const { return paused_.load(); }
  void setPaused(bool p) { paused_.store(p); }
  double percentComplete() const { return percentComplete_.load(); }
  const ha::tasks::AggregateOptions& options() const { return options_; }
  // Before the work starts only.
  void setOptions(const ha::tasks::AggregateOptions& options) { options_ = options; }
  // The totals so far ("stat" and "err" left to the task).
  ha::tasks::AggregateSummary totals() const;

 private:
  struct Walk;
  struct FileFacts;
  bool stopping();
  // False when the manager is gone (the work then stops as if cancelled).
  bool onTopLevelItem(const std::string& name);
  bool aggregateItem(Walk& walk, const ha::macfs::HeldFolder& folder, const std::string& name);
  bool aggregateFolder(Walk& walk, const ha::macfs::HeldFolder& folder, const std::string& name);
  bool hashFile(Walk& walk, const std::string& path, const FileFacts& facts);

  const std::weak_ptr<VLFileManager> fileManager_;
  const std::string targetPath_;
  const std::vector<std::string> items_;
  ha::tasks::AggregateOptions options_;  // set before the work starts

  std::atomic<bool> paused_{false};
  std::atomic<double> percentComplete_{0};

  mutable std::mutex mutex_;  // guards the totals; a leaf
  uint32_t totalItemCount_ = 0;
  uint64_t totalDataSize_ = 0;
  std::optional<double> creationDate_;
  std::optional<double> modificationDate_;
  std::optional<ha::Bytes> hashValue_;
};

class VLFileManagerAggregateItemDiscreteTask : public VLFileManagerDiscreteTask {
 public:
  VLFileManagerAggregateItemDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                                         std::shared_ptr<VLFileManagerAsyncAggregate> operation);
  // Reads "calcHash", "noAlis", "noRsrc" (before the task starts).
  void setInitialArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;
  // Reads "abort" and "unpause"; always answers.
  std::optional<ha::Value> probeWithArguments(const ha::tasks::DiscreteTaskArguments& arguments) override;

 private:
  VLFileManagerAsyncAggregate& aggregation() const;
};
