/*
 * Deletes named entries of one folder in two recursive passes that run on a queue thread from
 * main(). The first adds up the totals, then the work waits for an unpause, and the second removes
 * children before the folder that holds them. Both passes enter through onTopLevelItem(), which
 * keeps the manager alive for one item at a time and passes a chain of stack-held places down the
 * recursion. Failures travel as a false result plus the operation's single recorded error, which
 * each visited item clears first. Probes run on other threads and read the atomic counters while
 * the work goes on.
 */
#include "filemanager/tasks/delete_task.h"

#include <chrono>
#include <exception>
#include <thread>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/item_attributes.h"

using namespace ha;

namespace {

constexpr int32_t kPreflightFailedErr = -1418;  // counting failed without an error of its own
constexpr int32_t kDeletionFailedErr = -4202;   // deletion failed without an error of its own
constexpr uint32_t kOwnerAllBits = 0700;
constexpr uint32_t kOwnerSettableFlagBits = 0xFFFF;

// The result is optional, so an error may be absent even after a failure; the hasError() checks at
// the end of both passes then supply -1418 or -4202.
std::optional<Error> osStatusError(const ops::LastError& leaves) {
  return Error::errorWithOSStatusCode(leaves.value());
}
std::optional<Error> cocoaError(int code) { return Error::errorWithCocoaErrCode(code); }

// A folder that is now something else: a link or file was put in its place.
bool noLongerAFolder(int code) { return code == kDarwinELOOP || code == kDarwinENOTDIR; }

// ---- Repairs of a refused removal, each on an item named through its held folder ----

// Each repair is best effort: the removal attempted after it gives the answer.
void unlockForDeletion(macfs::Store& store, const std::string& path) {
  const auto item = macfs::Item::atPath(path);
  auto flags = store.flags(item, macfs::LinkMode::Link);
  if (!flags || !*flags) return;
  // Root may clear every flag. Another user may change only the low 16 bits, so the higher ones
  // are written back as they were: 0x20002 becomes 0x20000. With only high bits set no call is
  // made.
  if (store.runsAsRoot())
    (void)store.setFlags(item, 0, macfs::LinkMode::Link);
  else if (*flags & kOwnerSettableFlagBits)
    (void)store.setFlags(item, *flags & ~kOwnerSettableFlagBits, macfs::LinkMode::Link);
}

// Flags go first because a locked item refuses changes to its ACL and mode as well.
void repairForDeletion(macfs::Store& store, const std::string& path) {
  unlockForDeletion(store, path);
  (void)store.removeAcl(macfs::Item::atPath(path), macfs::LinkMode::Link);
  // changeMode never follows a link, so a folder swapped for one stays as it is.
  auto status = store.itemStatus(path);
  // Removing an entry takes write and search rights on the folder holding it, not on the entry, so
  // only folders get the owner bits. Mode 0555 becomes 0755; the mask also drops the set-id and
  // sticky bits, so 01555 becomes 0755 too.
  if (status && status->kind == macfs::ItemKind::Directory)
    (void)store.changeMode(path, (status->mode | kOwnerAllBits) & 0777);
}

}  // namespace

// An item of the walk: an entry of a held folder, and the place of that folder when it is
// itself part of what is deleted (none for a top-level item's folder).
struct VLFileManagerAsyncDelete::Place {
  // These are references into the caller's frame: the held folder and its name list must outlive
  // the place, so one must not be kept after the call it was built for.
  const macfs::HeldFolder& folder;
  const std::string& name;
  const Place* container;
  std::string path() const { return folder.entryPath(name); }
};

// What one top-level item's walk works with.
struct VLFileManagerAsyncDelete::Walk {
  // Valid only during a step, while onTopLevelItem() holds its strong reference to the manager.
  VLFileManager& fm;
  macfs::Store& store;
};

VLFileManagerAsyncDelete::VLFileManagerAsyncDelete(std::weak_ptr<VLFileManager> fileManager, std::string targetPath,
                                                   std::vector<std::string> items)
    : fileManager_(std::move(fileManager)), targetPath_(std::move(targetPath)), items_(std::move(items)) {}

// Progress goes by items, not bytes: 3 of 4 removed gives 75. Without a counting pass the total is
// 0 and this stores 0.
void VLFileManagerAsyncDelete::updateProgress() {
  const uint32_t total = totalItemCount_.load();
  percentComplete_.store(total ? double(processedItemCount_.load()) / double(total) * 100.0 : 0.0);
}

// The result says only whether the manager still existed. What the step returns is dropped, since
// its failure is already in the recorded error, so one failed item does not keep the next from
// being tried.
bool VLFileManagerAsyncDelete::onTopLevelItem(const std::string& name,
                                              const std::function<bool(Walk&, const Place&)>& step) {
  auto fm = fileManager_.lock();
  if (!fm) return false;
  Walk walk{*fm, fm->store()};
  // Each item is an entry of the target folder, reached through it and never beyond it.
  if (!macfs::isSingleName(name)) {
    recordError(osStatusError(ops::LastError::code(kParamErr)));
    return true;
  }
  try {
    // An empty target path means the current directory.
    auto folder = walk.store.holdFolder(targetPath_.empty() ? "." : targetPath_);
    if (!folder) {
      recordError(osStatusError(ops::LastError::code(folder.error())));
      return true;
    }
    // The null container marks the target folder as outside the deletion, so removeEntry() never
    // changes its flags, ACL or mode.
    step(walk, Place{**folder, name, nullptr});
  } catch (const std::exception& e) {
    // An exception ends this item only; main() goes on with the next one.
    recordError(Error::errorWithException("NSGenericException", e.what()));
  }
  return true;
}

void VLFileManagerAsyncDelete::main() {
  if (!skipPreflight) {
    // An item that cannot be counted does not bar the deletion: the pass goes on, and the totals
    // cover what was reached.
    for (const auto& name : items_) {
      if (isCancelled()) break;
      if (!onTopLevelItem(name, [this](Walk& w, const Place& p) { return preflightItem(w, p); })) cancel();
    }
    preflightComplete_.store(true);
    paused_.store(true);
    // Three things end the hold: an unpause, a cancel, or the manager going away. The last is
    // turned into a cancel below, so nothing is deleted for a closed session.
    while (paused_.load() && !isCancelled() && !fileManager_.expired())
      std::this_thread::sleep_for(std::chrono::milliseconds(VLFileManagerDiscreteTask::kPollMilliseconds));
    if (fileManager_.expired()) cancel();
  }
  std::optional<Error> firstFailure;
  if (!isCancelled()) {
    for (const auto& name : items_) {
      if (isCancelled()) break;
      recordError(std::nullopt);
      if (!onTopLevelItem(name, [this](Walk& w, const Place& p) { return deleteItem(w, p); })) cancel();
      // With items a, b and c where b and c fail, b's error is kept here and c's is ignored.
      if (!firstFailure) firstFailure = lastError();
    }
  }
  // The slot still holds the last item's outcome, so it is overwritten either way: with the
  // user-cancelled error, or with the first failure, which clears it when there was none.
  if (isCancelled()) {
    recordError(Error::userCanceledError());
  } else {
    recordError(firstFailure);
    percentComplete_.store(100.0);
  }
}

std::optional<VLFileManagerAsyncDelete::ItemFacts> VLFileManagerAsyncDelete::lookAt(Walk& walk, const Place& place) {
  auto attributes = ops::augmentedFileAttributesAtPath(walk.fm, walk.store, place.path(), false);
  if (!attributes.value) {
    recordError(osStatusError(attributes.leaves));
    return std::nullopt;
  }
  const auto& a = *attributes.value;
  // 1000 bytes of data and a 200 byte resource fork give 1200. Without additions the item counts
  // as no package and its resource fork as 0.
  return ItemFacts{a.item.metadata.status.kind == macfs::ItemKind::Directory, a.additions && a.additions->isPackage,
                   a.item.metadata.status.size + (a.additions ? a.additions->resourceSize.value_or(0) : 0)};
}

// Counts an item before its children. A folder holding one package of three files gives 5 items
// but 2 display items, the folder and the package.
bool VLFileManagerAsyncDelete::preflightItem(Walk& walk, const Place& place) {
  if (isCancelled()) return false;
  recordError(std::nullopt);
  bool ok = false;
  if (auto facts = lookAt(walk, place)) {
    ok = true;
    ++totalItemCount_;
    if (nestedPackageCount_ == 0) ++totalDisplayItemCount_;
    // Raised after the package itself was counted for display, so only its contents are hidden.
    if (facts->isPackage) ++nestedPackageCount_;
    if (facts->isFolder) {
      auto held = walk.store.holdFolderEntry(place.folder, place.name);
      auto names = held ? walk.store.heldFolderNames(**held) : macfs::Failure{held.error()};
      if (!names) {
        recordError(cocoaError(names.error()));
        ok = false;
      } else {
        // The first failing child ends the loop: the next sibling would clear the recorded error
        // on entry. An empty folder leaves ok true.
        for (const auto& name : *names)
          if (!(ok = preflightItem(walk, Place{**held, name, &place}))) break;
      }
    } else {
      totalDataSize_ += facts->forkBytes;
    }
    if (facts->isPackage) --nestedPackageCount_;
  }
  // A cancel inside the tree also arrives here, as false without an error; main() later replaces
  // this code with the user-cancelled error.
  if (!ok && !hasError()) recordError(Error::errorWithOSStatusCode(kPreflightFailedErr));
  return ok;
}

bool VLFileManagerAsyncDelete::removeEntry(Walk& walk, const Place& place, bool isFolder) {
  auto removed = walk.store.removeHeldEntry(place.folder, place.name, isFolder);
  // Only refusals that flags, ACLs or modes can cause are worth a repair. Others, such as a folder
  // that is not empty, are reported at once.
  if (!removed && (removed.error() == kDarwinEPERM || removed.error() == kDarwinEACCES)) {
    repairForDeletion(walk.store, place.path());
    if (place.container) repairForDeletion(walk.store, place.container->path());
    removed = walk.store.removeHeldEntry(place.folder, place.name, isFolder);
  }
  if (!removed) recordError(cocoaError(removed.error()));
  return removed.ok();
}

// A cancel is noticed between items: what is already removed stays removed, and the folders above
// are kept because a child reported false.
bool VLFileManagerAsyncDelete::deleteItem(Walk& walk, const Place& place) {
  if (isCancelled()) return false;
  recordError(std::nullopt);
  bool ok = false;
  if (auto facts = lookAt(walk, place)) {
    bool asFolder = facts->isFolder;
    uint64_t forkBytes = facts->forkBytes;
    if (asFolder) {
      if (beforeListingFolder) beforeListingFolder(place.path());
      // Another volume mounted here is no part of what is deleted: it fails with 16 (EBUSY).
      auto held = walk.store.holdFolderEntryToRemove(place.folder, place.name);
      // The entry changed after lookAt(), so the size read there no longer describes it. It counts
      // as one item of 0 bytes and falls through to the removal of a non-folder below.
      if (!held && noLongerAFolder(held.error())) {
        asFolder = false;  // removed as what it has become, never followed
        forkBytes = 0;
      } else if (auto names = held ? walk.store.heldFolderNames(**held) : macfs::Failure{held.error()}; !names) {
        recordError(cocoaError(names.error()));
      } else {
        // Raised around the children only, as in preflightItem(). Both passes must keep the same
        // rule, or the processed display count would not reach the total.
        if (facts->isPackage) ++nestedPackageCount_;
        bool childrenGone = true;
        for (const auto& name : *names)
          if (!(childrenGone = deleteItem(walk, Place{**held, name, &place}))) break;
        if (facts->isPackage) --nestedPackageCount_;
        if (childrenGone && (ok = removeEntry(walk, place, true))) {
          ++processedItemCount_;
          if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
        }
      }
    }
    // A folder that failed above still has asFolder set, so it is not tried again as a file.
    if (!asFolder && (ok = removeEntry(walk, place, false))) {
      ++processedItemCount_;
      processedDataSize_ += forkBytes;
      if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
    }
  }
  updateProgress();
  if (!ok) {
    if (!hasError()) recordError(Error::errorWithOSStatusCode(kDeletionFailedErr));
    percentComplete_.store(100.0);
  }
  return ok;
}

// ---- The task ----

VLFileManagerDeleteItemDiscreteTask::VLFileManagerDeleteItemDiscreteTask(
    std::weak_ptr<VLFileManager> fileManager, std::shared_ptr<VLFileManagerAsyncDelete> operation)
    : VLFileManagerDiscreteTask(std::move(fileManager), std::move(operation)) {}

// The constructor accepts no other kind of operation, so the unchecked cast holds.
VLFileManagerAsyncDelete& VLFileManagerDeleteItemDiscreteTask::deletion() const {
  return static_cast<VLFileManagerAsyncDelete&>(operation());
}

std::optional<Value> VLFileManagerDeleteItemDiscreteTask::probeWithArguments(
    const tasks::DiscreteTaskArguments& arguments) {
  if (status() != kRunning) return std::nullopt;
  // The error is taken over before the status changes, so a status observer already finds it. The
  // status is 10 even when the work failed; the error alone tells the difference.
  if (operationFinished()) {
    adoptOperationError();
    changeStatus(kFinished);
    return std::nullopt;
  }
  // Abort wins over unpause. cancel() returns only after the work has stopped, so the same probe
  // already answers with status -10, progress 100 and the error.
  if (arguments.taskShouldAbort())
    cancel();
  else if (arguments.taskShouldUnPause())
    deletion().setPaused(false);

  auto& d = deletion();
  tasks::DiscreteTaskArguments reply;
  const int32_t now = status();
  double progress = d.percentComplete();
  if (now == kFinished || now == kFailed) {
    adoptOperationError();
    progress = 100.0;
  }
  reply.setTaskStatus(now);
  reply.setTaskError(lastError());
  reply.setTaskProgress(progress);
  reply.setTaskPreflightComplete(d.preflightComplete());
  reply.setTaskItemCount(d.totalItemCount());
  reply.setTaskItemSize(d.totalDataSize());
  reply.setTaskDisplayItemCount(d.totalDisplayItemCount());
  reply.setTaskProcessedCount(d.processedItemCount());
  reply.setTaskProcessedSize(d.processedDataSize());
  reply.setTaskProcessedDisplayCount(d.processedDisplayItemCount());
  return reply.value();
}

namespace ha::tasks {

// An empty list of names is accepted: such a task counts nothing and still holds until it is
// released.
std::shared_ptr<VLFileManagerDiscreteTask> makeDeleteTask(const std::shared_ptr<VLFileManager>& fm,
                                                          const DiscreteTaskRequest& request) {
  if (!fm || !request.path || !request.items) return nullptr;
  auto operation = std::make_shared<VLFileManagerAsyncDelete>(fm, *request.path, *request.items);
  return std::make_shared<VLFileManagerDeleteItemDiscreteTask>(fm, std::move(operation));
}

}  // namespace ha::tasks
