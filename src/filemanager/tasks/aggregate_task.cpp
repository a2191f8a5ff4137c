/*
 * Walks the named items of a folder depth first and keeps running totals of count, size, dates
 * and, on request, a chained content hash. A worker runs the operation's main(), which takes the
 * items one by one; folders recurse through held folder handles and files may be hashed chunk by
 * chunk. The totals sit behind one mutex, so a probe can read them while the walk goes on. The
 * task turns them into a reply, and aggregateItems gives the same kind of summary on the calling
 * thread. Options have to be set before the walk starts, because the walk reads them without the
 * lock.
 */
#include "filemanager/tasks/aggregate_task.h"

#include <chrono>
#include <exception>
#include <thread>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/tasks/content_hash.h"
#include "filemanager/tasks/stream_operation.h"

using namespace ha;

namespace {

constexpr int32_t kAggregationItemFailedErr = -1418;  // an item failed without an error of its own
// How long a probe waits for the work to end, in steps of the task's poll interval.
constexpr int kAggregationProbeWaitSteps = 5;

std::optional<Error> aggregationOSStatusError(int code) { return Error::errorWithOSStatusCode(code); }

double aggregationSecondsSince2001(const macfs::Timestamp& t) { return ha::dateFromTimestamp(t).dateValue(); }

// An error object with code 0 counts as success, the same as no error at all.
bool aggregationNoError(const std::optional<Error>& e) { return !e || e->code() == 0; }

}  // namespace

namespace ha::tasks {

AggregateOptions AggregateOptions::of(const DiscreteTaskArguments& a) {
  return {a.taskShouldCalculateHash(), a.taskShouldIgnoreAliasFiles(), a.taskShouldIgnoreResourceForks()};
}

DiscreteTaskArguments AggregateOptions::initialArguments() const {
  DiscreteTaskArguments a;
  a.setTaskShouldCalculateHash(calculateHash);
  a.setTaskShouldIgnoreAliasFiles(ignoreAliasFiles);
  a.setTaskShouldIgnoreResourceForks(ignoreResourceForks);
  return a;
}

// Status takes part, so a summary of a running aggregation differs from a finished one even when
// the totals agree. Two errors match when both are absent or when domain and code agree.
bool AggregateSummary::operator==(const AggregateSummary& o) const {
  const auto sameError = [](const std::optional<Error>& a, const std::optional<Error>& b) {
    return a.has_value() == b.has_value() && (!a || (a->domain() == b->domain() && a->code() == b->code()));
  };
  return status == o.status && sameError(error, o.error) && count == o.count && size == o.size &&
         creationDate == o.creationDate && modificationDate == o.modificationDate && hashValue == o.hashValue;
}

AggregateSummary AggregateSummary::ofReply(const DiscreteTaskArguments& r) {
  auto hash = r.taskHashValue();
  // A hash of any other length than 20 bytes is dropped and reads as no hash, so a malformed reply
  // can't be taken for a digest.
  if (hash && hash->size() != kContentHashSize) hash.reset();
  return {r.taskStatus(),           r.taskError(),
          r.taskItemCount(),        r.taskItemSize(),
          r.taskCreationTimestamp(), r.taskModificationTimestamp(),
          std::move(hash)};
}

DiscreteTaskArguments AggregateSummary::reply() const {
  DiscreteTaskArguments r;
  r.setTaskStatus(status);
  r.setTaskError(error);
  r.setTaskItemCount(count);
  r.setTaskItemSize(size);
  r.setTaskCreationTimestamp(creationDate);
  r.setTaskModificationTimestamp(modificationDate);
  r.setTaskHashValue(hashValue);
  return r;
}

AggregateSummary aggregateItems(const std::shared_ptr<VLFileManager>& fm, const std::string& folder,
                                const std::vector<std::string>& items, const AggregateOptions& options,
                                const std::function<bool()>& cancelled) {
  VLFileManagerAsyncAggregate operation(fm, folder, items, options);
  operation.stopWhen = cancelled;
  operation.main();
  AggregateSummary summary = operation.totals();
  summary.error = operation.lastError();
  // Cancellation needs no case of its own: main() ends it with the user-cancelled error, whose
  // code is not 0, so it becomes kFailed here.
  summary.status = aggregationNoError(summary.error) ? VLFileManagerDiscreteTask::kFinished : VLFileManagerDiscreteTask::kFailed;
  return summary;
}

std::shared_ptr<VLFileManagerDiscreteTask> makeAggregateTask(const std::shared_ptr<VLFileManager>& fm,
                                                             const DiscreteTaskRequest& request) {
  if (!fm || !request.path || !request.items) return nullptr;
  // The operation starts with default options; setInitialArguments replaces them while the task is
  // still in its created state.
  auto operation = std::make_shared<VLFileManagerAsyncAggregate>(fm, *request.path, *request.items);
  return std::make_shared<VLFileManagerAggregateItemDiscreteTask>(fm, std::move(operation));
}

}  // namespace ha::tasks

// ---- The operation ----

struct VLFileManagerAsyncAggregate::Walk {
  // Plain references: they hold only during one onTopLevelItem call, whose local shared pointer
  // keeps the manager alive.
  VLFileManager& fm;
  macfs::Store& store;
};

// What hashing a file needs of its attributes.
struct VLFileManagerAsyncAggregate::FileFacts {
  uint64_t inode;
  uint64_t dataSize;
  uint64_t resourceSize;
};

VLFileManagerAsyncAggregate::VLFileManagerAsyncAggregate(std::weak_ptr<VLFileManager> fileManager,
                                                         std::string targetPath, std::vector<std::string> items,
                                                         tasks::AggregateOptions options)
    : fileManager_(std::move(fileManager)),
      targetPath_(std::move(targetPath)),
      items_(std::move(items)),
      options_(options) {}

tasks::AggregateSummary VLFileManagerAsyncAggregate::totals() const {
  // One lock for the whole copy keeps count, size, dates and hash consistent with each other. In
  // mid-walk the hash is only the chain's current link, not the hash of the tree.
  std::lock_guard lock(mutex_);
  tasks::AggregateSummary s;
  s.count = totalItemCount_;
  s.size = totalDataSize_;
  s.creationDate = creationDate_;
  s.modificationDate = modificationDate_;
  if (options_.calculateHash) s.hashValue = hashValue_;
  return s;
}

bool VLFileManagerAsyncAggregate::stopping() {
  if (isCancelled()) return true;
  if (stopWhen && stopWhen()) {
    // A yes from stopWhen is turned into a cancel, so main() sees it through isCancelled() and
    // reports the user-cancelled error.
    cancel();
    return true;
  }
  return false;
}

void VLFileManagerAsyncAggregate::main() {
  std::optional<Error> firstFailure;
  for (const auto& name : items_) {
    if (stopping()) break;
    if (!onTopLevelItem(name)) {
      cancel();
      break;
    }
    // onTopLevelItem clears the error before it works, so what is read here belongs to this item
    // alone. With a missing first item and a good second one, the second clears the error, but
    // firstFailure keeps the first's and it is recorded again after the loop.
    if (!firstFailure) firstFailure = lastError();
  }
  if (isCancelled()) {
    // Replaces whatever the interrupted item left behind, such as the fallback error. The
    // percentage is left alone, so it reaches 100 only when the walk ran through all items.
    recordError(Error::userCanceledError());
  } else {
    recordError(firstFailure);
    percentComplete_.store(100.0);
  }
}

bool VLFileManagerAsyncAggregate::onTopLevelItem(const std::string& name) {
  // The manager is held for one item at a time, so it can go away between items; that is the one
  // case that returns false. Failures of the item itself are recorded and return true, which lets
  // main() go on to the next.
  auto fm = fileManager_.lock();
  if (!fm) return false;
  Walk walk{*fm, fm->store()};
  recordError(std::nullopt);
  // The path is joined and split again so that the folder held is the item's direct parent, also
  // when the name has several components. A path without a parent is taken from the current
  // directory.
  const macfs::PathParts parts = macfs::splitPath(macfs::joinPath(targetPath_, name));
  try {
    auto folder = walk.store.holdFolder(parts.parent.empty() ? "." : parts.parent);
    if (!folder) {
      recordError(aggregationOSStatusError(folder.error()));
      return true;
    }
    aggregateItem(walk, **folder, parts.leaf);
  } catch (const std::exception& e) {
    recordError(Error::errorWithException("NSGenericException", e.what()));
  }
  return true;
}

bool VLFileManagerAsyncAggregate::aggregateItem(Walk& walk, const macfs::HeldFolder& folder,
                                                const std::string& name) {
  if (stopping()) return false;
  // Clears the error of earlier siblings. When an item fails, each enclosing folder returns at
  // once without clearing, so the error survives up to main().
  recordError(std::nullopt);
  auto body = [&]() -> bool {
    const std::string at = folder.entryPath(name);
    auto attributes = ops::augmentedFileAttributesAtPath(walk.fm, walk.store, at, false);
    if (!attributes.value) {
      recordError(tasks::streamOSStatusError(attributes.leaves));
      return false;
    }
    const auto& a = *attributes.value;
    const macfs::ItemStatus& status = a.item.metadata.status;
    if (status.kind == macfs::ItemKind::Other) return true;  // FIFOs, sockets, devices: left out
    {
      std::lock_guard lock(mutex_);
      // Counting comes before descending, so a folder seeds the modification date when it is the
      // first item. A folder modified at 100 holding files modified at 50 and 200 gives 100, then
      // 100, then 200.
      ++totalItemCount_;
      const double created = aggregationSecondsSince2001(a.item.metadata.creationDate);
      if (!creationDate_ || *creationDate_ > created) creationDate_ = created;
      if (!modificationDate_) modificationDate_ = aggregationSecondsSince2001(status.modified);
    }
    // The lock's block has to be closed by now: the recursion takes the same mutex, which is not
    // recursive.
    if (status.kind == macfs::ItemKind::Directory) return aggregateFolder(walk, folder, name);

    if (options_.ignoreAliasFiles && a.additions && a.additions->isAlias) return true;
    const uint64_t resourceSize = a.additions ? a.additions->resourceSize.value_or(0) : 0;
    {
      std::lock_guard lock(mutex_);
      if (status.kind != macfs::ItemKind::SymbolicLink) {
        const double modified = aggregationSecondsSince2001(status.modified);
        if (!modificationDate_ || modified > *modificationDate_) modificationDate_ = modified;
      }
      // Added before hashing, so a file whose hash fails has still given its size to the totals.
      totalDataSize_ += status.size + resourceSize;
    }
    if (options_.calculateHash && status.kind == macfs::ItemKind::File)
      return hashFile(walk, at, FileFacts{status.inode, status.size, resourceSize});
    return true;
  };
  bool ok = false;
  try {
    ok = body();
  } catch (const std::exception& e) {
    recordError(Error::errorWithException("NSGenericException", e.what()));
  }
  // Gives every failure an error. A stop returns false without one, so an enclosing folder records
  // this fallback, and main() then overwrites it with the user-cancelled error.
  if (!ok && !hasError()) recordError(aggregationOSStatusError(kAggregationItemFailedErr));
  return ok;
}

bool VLFileManagerAsyncAggregate::aggregateFolder(Walk& walk, const macfs::HeldFolder& folder,
                                                  const std::string& name) {
  // The child is opened relative to the folder already held, and its names are read from that same
  // handle, so both steps concern one folder.
  auto held = walk.store.holdFolderEntry(folder, name);
  auto names = held ? walk.store.heldFolderNames(**held) : macfs::Failure{held.error()};
  if (!names) {
    recordError(aggregationOSStatusError(names.error()));
    return false;
  }
  // Sorted whether hashing or not: the order changes no total.
  std::vector<std::string> sorted = *names;
  if (!tasks::sortNamesForContentHash(sorted)) {
    recordError(Error::errorWithPOSIXErrCode(kDarwinEILSEQ));
    return false;
  }
  if (options_.calculateHash) {
    std::lock_guard lock(mutex_);
    // The names go into the hash before any child does, which makes the order pre-order: each
    // child's hash is seeded by what its folder and earlier siblings left.
    hashValue_ = tasks::folderContentHash(hashValue_, sorted);
  }
  for (const auto& child : sorted)
    if (!aggregateItem(walk, **held, child)) return false;
  return true;
}

bool VLFileManagerAsyncAggregate::hashFile(Walk& walk, const std::string& path, const FileFacts& facts) {
  std::optional<Bytes> seed;
  {
    std::lock_guard lock(mutex_);
    // The seed is copied and the lock released, so probes are not blocked while the file is read.
    // The new hash is stored once, at the end.
    seed = hashValue_;
  }
  tasks::ContentHashChain chain(seed);
  // The digest of the file, or none with the error of the fork that failed.
  auto forks = [&]() -> std::optional<int> {
    if (facts.dataSize > 0) {
      auto fd = walk.store.openDataFork(macfs::Item::atPath(path), false);
      if (!fd) return fd.error();
      // Only the inode that was described is read: anything put in its place since is not.
      auto inode = walk.store.inodeOfDescriptor(fd->get());
      if (!inode || *inode != facts.inode) return kFileNotFoundErr;
      macfs::fd::adviseSequential(fd->get());
      // Reads go straight into the chain's own buffer, behind the running digest. If each read
      // fills the buffer, 1,000,000 bytes take two rounds: 524288 and then 475712.
      for (uint64_t done = 0; done < facts.dataSize;) {
        if (stopping()) return kUserCanceledErr;
        auto got = macfs::fd::readAt(fd->get(), done, chain.chunk());
        if (!got) return got.error();
        if (*got == 0) return kEOFErr;  // shorter than described
        chain.hashChunk(size_t(*got));
        done += *got;
      }
    }
    if (!options_.ignoreResourceForks && facts.resourceSize > 0) {
      auto value = walk.store.resourceForkValue(macfs::Item::atPath(path), macfs::LinkMode::Link);
      if (!value) return value.error();
      if (!*value || (*value)->empty()) return kEOFErr;  // gone since it was described
      // The fork starts a chunk of its own, even after a short last data chunk: 10 data bytes and
      // 5 resource bytes give two digests, not one over 15 bytes.
      chain.hashBytes(**value);
    }
    return std::nullopt;
  };
  const std::optional<int> failure = forks();
  {
    // An empty file, or a failed one, leaves no hash: the next step starts from zeros.
    std::lock_guard lock(mutex_);
    hashValue_ = failure ? std::nullopt : chain.result();
  }
  // A real cancellation leaves the error to main(). The same code coming from a read without a
  // cancel is recorded like any other failure.
  if (failure && *failure == kUserCanceledErr && isCancelled()) return false;
  recordError(failure ? aggregationOSStatusError(*failure) : std::nullopt);
  return !failure;
}

// ---- The task ----

VLFileManagerAggregateItemDiscreteTask::VLFileManagerAggregateItemDiscreteTask(
    std::weak_ptr<VLFileManager> fileManager, std::shared_ptr<VLFileManagerAsyncAggregate> operation)
    : VLFileManagerDiscreteTask(std::move(fileManager), std::move(operation)) {}

VLFileManagerAsyncAggregate& VLFileManagerAggregateItemDiscreteTask::aggregation() const {
  // The cast holds because the constructor accepts no other kind of operation.
  return static_cast<VLFileManagerAsyncAggregate&>(operation());
}

void VLFileManagerAggregateItemDiscreteTask::setInitialArguments(const tasks::DiscreteTaskArguments& arguments) {
  // Later arguments are ignored, since the running walk reads the options unlocked.
  if (status() == kCreated) aggregation().setOptions(tasks::AggregateOptions::of(arguments));
}

std::optional<Value> VLFileManagerAggregateItemDiscreteTask::probeWithArguments(
    const tasks::DiscreteTaskArguments& arguments) {
  auto& a = aggregation();
  if (status() == kRunning) {
    for (int step = 0; step < kAggregationProbeWaitSteps && !operationFinished(); ++step)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    if (operationFinished()) {
      // The operation's error is adopted first because the status is derived from it.
      adoptOperationError();
      changeStatus(aggregationNoError(lastError()) ? kFinished : kFailed);
    } else {
      if (arguments.taskShouldAbort())
        cancel();
      else if (arguments.taskShouldUnPause())
        a.setPaused(false);
      // Read afresh, as the status may have changed since the check above, for example through
      // cancel(); an ended task must answer with its error.
      const int32_t now = status();
      if (now == kFinished || now == kFailed) adoptOperationError();
    }
  }
  tasks::AggregateSummary summary = a.totals();
  summary.status = status();
  summary.error = lastError();
  tasks::DiscreteTaskArguments reply = summary.reply();
  const bool finished = summary.status == kFinished;
  reply.setTaskPreflightComplete(finished);
  // A failed task reports the operation's own figure: 100 when the walk visited all items, 0 when
  // it was cancelled.
  reply.setTaskProgress(finished ? 100.0 : a.percentComplete());
  return reply.value();
}
