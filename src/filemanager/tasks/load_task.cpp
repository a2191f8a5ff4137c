/*
 * Flattens the named items of one folder into a FIFO as a sequence of atoms and hands that stream
 * to the client probe by probe. The operation walks the items twice: a counting pass adds up
 * totals, then, after a hold that the client releases, a writing pass emits the atoms. Both passes
 * share the package depth and the recorded error. On the probing side the task sets the pause
 * flag, takes the bytes that are waiting, reports the counters and finishes once the FIFO is
 * depleated.
 */
#include "filemanager/tasks/load_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "base/utf8.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/acl_text.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/tasks/item_stream.h"

using namespace ha;
namespace is = ha::itemstream;
using ha::tasks::kBadStreamErr;
using ha::tasks::kStreamItemFailedErr;

namespace {

constexpr int32_t kFlattenPreflightFailedErr = -1418;  // counting failed without an error of its own


// Reads up to the span's size at an offset of a fork: the bytes read.
using FlattenForkReader = std::function<macfs::Result<uint64_t>(uint64_t offset, std::span<uint8_t> into)>;

}  // namespace

// Carried down the recursion of both passes. The references are borrowed: onTopLevelItem holds the
// manager for as long as a walk lives.
struct VLFileManagerAsyncFlatten::Walk {
  VLFileManager& fm;
  macfs::Store& store;
  // Writes one atom of the item whose inode's low bits are `tag1`.
  std::function<bool(uint32_t kind, uint32_t tag1, const Value& object, std::optional<uint32_t> tag2)> write;
};

// The manager is held weakly, so a queued or paused operation does not keep it alive; each
// top-level item locks it anew.
VLFileManagerAsyncFlatten::VLFileManagerAsyncFlatten(std::weak_ptr<VLFileManager> fileManager, std::string targetPath,
                                                     std::vector<std::string> items,
                                                     std::shared_ptr<VLBFIFOBuffer> stream)
    : StreamOperation(std::move(stream)),
      fileManager_(std::move(fileManager)),
      targetPath_(std::move(targetPath)),
      items_(std::move(items)) {}

void VLFileManagerAsyncFlatten::main() {
  recordError(std::nullopt);
  if (!skipPreflight) {
    for (const auto& name : items_) {
      if (isCancelled() || hasError()) break;
      if (!onTopLevelItem(name, true)) cancel();
    }
    // Held before the pass is reported over, so no probe in between takes data.
    paused_.store(true);
    preflightComplete_.store(true);
    // Four things end the hold: a probe that clears the flag, a cancel, an error from the counting
    // pass, or the manager going away. The last is turned into a cancel below.
    while (paused_.load() && !isCancelled() && !hasError() && !fileManager_.expired())
      std::this_thread::sleep_for(std::chrono::milliseconds(VLFileManagerDiscreteTask::kPollMilliseconds));
    if (fileManager_.expired()) cancel();
    // A counting pass that failed ends the hold; the writing pass then fails on the same
    // item instead of waiting for an "unpause" that has nothing to release.
    paused_.store(false);
  }
  if (!isCancelled()) {
    for (const auto& name : items_) {
      if (isCancelled()) break;
      if (!onTopLevelItem(name, false)) cancel();
      // Errors are looked at only after an item, because one from the counting pass may still
      // stand when this loop begins; flattenItem clears it on entry.
      if (isCancelled() || hasError()) break;
    }
  }
  // A cancel replaces whatever error was recorded on the way, so the client sees the cancellation
  // and not its side effects.
  if (isCancelled())
    recordError(Error::userCanceledError());
  else
    percentComplete_.store(100.0);
  // Atoms not yet fetched are dropped, as they belong to a stream that will never be complete.
  if (hasError()) stream().purge();
  // Done after success, failure and cancel alike, and last, since nothing may be written after it.
  // It marks the end of the data for the probing side.
  stream().setWriteLocked(true);
}

// False means only that the manager is gone, and main then cancels. An item that fails returns
// true and leaves its error recorded, which main checks separately.
bool VLFileManagerAsyncFlatten::onTopLevelItem(const std::string& name, bool counting) {
  auto fm = fileManager_.lock();
  if (!fm) return false;
  macfs::Store& store = fm->store();
  Walk walk{*fm, store, [this](uint32_t kind, uint32_t tag1, const Value& object, std::optional<uint32_t> tag2) {
              return is::writeAtom(stream(), kind, tag1, object, tag2);
            }};
  const macfs::PathParts parts = macfs::splitPath(macfs::joinPath(targetPath_, name));
  try {
    // The parent folder is held open during the whole walk of the item. A relative path of a
    // single part has no parent and uses the current directory.
    auto folder = store.holdFolder(parts.parent.empty() ? "." : parts.parent);
    if (!folder) {
      recordError(tasks::streamOSStatusError(ops::LastError::code(folder.error())));
      return true;
    }
    if (counting)
      preflightItem(walk, **folder, parts.leaf);
    else
      flattenItem(walk, **folder, parts.leaf);
  } catch (const std::exception& e) {
    recordErrorUnlessOne(Error::errorWithException("NSGenericException", e.what()));
  }
  return true;
}

// Counts an item and, through itself, what is below it. Display items leave out the contents of
// packages: a folder with one plain file and a package of two files gives 5 items but 3 display
// items (folder, file, package), because the package is counted before the depth goes up.
bool VLFileManagerAsyncFlatten::preflightItem(Walk& walk, const macfs::HeldFolder& folder, const std::string& name) {
  if (isCancelled()) return false;
  recordError(std::nullopt);
  auto attributes = ops::augmentedFileAttributesAtPath(walk.fm, walk.store, folder.entryPath(name), false);
  if (!attributes.value) {
    recordError(tasks::streamOSStatusError(attributes.leaves));
    if (!hasError()) recordError(Error::errorWithOSStatusCode(kFlattenPreflightFailedErr));
    return false;
  }
  const auto& a = *attributes.value;
  const macfs::ItemKind kind = a.item.metadata.status.kind;
  if (kind == macfs::ItemKind::Other) return true;  // never streamed, so never counted
  const bool isPackage = a.additions && a.additions->isPackage;
  bool ok = true;
  ++totalItemCount_;
  if (nestedPackageCount_ == 0) ++totalDisplayItemCount_;
  if (isPackage) ++nestedPackageCount_;
  if (kind == macfs::ItemKind::Directory) {
    auto held = walk.store.holdFolderEntry(folder, name);
    // A folder that could not be held passes its error on as the listing's, so one check covers
    // both failures.
    auto names = held ? walk.store.heldFolderNames(**held) : macfs::Failure{held.error()};
    if (!names) {
      recordError(tasks::streamOSStatusError(ops::LastError::code(names.error())));
      ok = false;
    } else {
      // Must stop at the first failing child: the next one would clear the recorded error on
      // entry.
      for (const auto& child : *names)
        if (!(ok = preflightItem(walk, **held, child))) break;
    }
  } else if (kind == macfs::ItemKind::File) {
    // Both forks count: 100 bytes of data and a resource fork of 20 add 120, the sum that the
    // blocks of the writing pass add to the processed size.
    totalFileSize_ += a.item.metadata.status.size + (a.additions ? a.additions->resourceSize.value_or(0) : 0);
  }
  // Reached after a failed child too, so the writing pass, which uses the same depth, starts
  // level.
  if (isPackage) --nestedPackageCount_;
  if (!ok && !hasError()) recordError(Error::errorWithOSStatusCode(kFlattenPreflightFailedErr));
  return ok;
}

namespace {

// Streams one fork: its opening atom with the length, the blocks, its end atom with their
// count. False, with the error recorded through `fail`, when it did not reach the end atom.
struct FlattenedFork {
  std::function<bool(uint32_t, uint32_t, const Value&, std::optional<uint32_t>)> write;
  std::function<bool()> cancelled;
  std::function<void()> holdWhilePaused;
  std::function<void(uint64_t)> progressed;
  // Upper limit of one block. It must not be 0, or the reads of a fork with content would ask for
  // no bytes and the fork would fail.
  uint64_t blockSize;

  // The code of the last failed read, 0 when a read came back empty or a write failed.
  int32_t lastReadCode = 0;

  // With a length of 2500 and a block size of 1000 this writes the opening atom with 2500, blocks
  // 1, 2 and 3 of 1000, 1000 and 500 bytes, and the end atom with 3. An empty fork gives just the
  // two outer atoms, with 0 in each.
  bool run(uint32_t open, uint32_t close, uint32_t tag1, uint64_t length, const FlattenForkReader& read) {
    if (!write(open, tag1, Value(uint64_t(length)), std::nullopt)) return false;
    const uint64_t block = std::min(blockSize, length);
    uint64_t offset = 0;
    uint32_t blocks = 0;
    while (offset < length) {
      if (cancelled()) return false;
      Bytes bytes(size_t(std::min(block, length - offset)));
      auto got = read(offset, bytes);
      if (!got) {
        lastReadCode = got.error();
        return false;
      }
      // The fork ended before the length already announced, as when a file shrinks meanwhile. The
      // opening atom cannot be taken back, so the fork fails. Bytes added beyond that length are
      // simply not read.
      if (*got == 0) return false;
      // A short read is trimmed to what arrived, so no zero padding enters the stream; the next
      // read goes on from there.
      bytes.resize(size_t(*got));
      if (!write(is::kBlok, tag1, Value(std::move(bytes)), ++blocks)) return false;
      offset += *got;
      progressed(*got);
      // Holding between blocks lets a pause take effect in the middle of a large fork. A cancel
      // during the hold is noticed at the top of the loop or, after the last block, before the end
      // atom.
      holdWhilePaused();
    }
    return !cancelled() && write(close, tag1, Value(uint32_t(blocks)), std::nullopt);
  }
};

}  // namespace

// Writes one item and, for a folder, calls itself for each child. The body has many exits, so it
// is a lambda whose result is handled in one place at the end: a false there always leaves an
// error recorded, with a bad stream as the fallback.
bool VLFileManagerAsyncFlatten::flattenItem(Walk& walk, const macfs::HeldFolder& folder, const std::string& name) {
  holdWhilePaused();
  if (isCancelled()) return false;
  // Drops the error of the counting pass or an earlier item. For the same reason a folder has to
  // stop at its first failing child.
  recordError(std::nullopt);
  const std::string at = folder.entryPath(name);
  auto attributes = ops::augmentedFileAttributesAtPath(walk.fm, walk.store, at, false);
  if (!attributes.value) {
    recordError(tasks::streamOSStatusError(attributes.leaves));
    if (!hasError()) recordError(Error::errorWithOSStatusCode(kBadStreamErr));
    percentComplete_.store(100.0);
    return false;
  }
  const auto& a = *attributes.value;
  const macfs::ItemStatus& status = a.item.metadata.status;
  // Only a label for the atoms: inode 0x100000005 becomes 5. The check after opening the file
  // compares the full number instead.
  const uint32_t tag1 = uint32_t(status.inode);
  const bool isPackage = a.additions && a.additions->isPackage;

  auto body = [&]() -> bool {
    if (status.kind == macfs::ItemKind::Other) return true;  // left out of the stream
    // Checked before the item's first atom is written, as is the target of a link.
    if (!isValidUtf8(name)) {
      recordError(Error::errorWithPOSIXErrCode(kDarwinEILSEQ));
      return false;
    }
    if (status.kind == macfs::ItemKind::SymbolicLink) {
      auto target = walk.store.linkDestination(at);
      if (!target) {
        recordError(Error::errorWithCocoaErrCode(target.error()));
        return false;
      }
      if (!isValidUtf8(*target)) {
        recordError(Error::errorWithPOSIXErrCode(kDarwinEILSEQ));
        return false;
      }
      if (!walk.write(is::kLink, tag1, Value(name), std::nullopt) ||
          !walk.write(is::kDest, tag1, Value(*target), std::nullopt) ||
          !walk.write(is::kKnil, tag1, Value(), std::nullopt))
        return false;
      ++processedItemCount_;
      processedFileSize_ += status.size;
      if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
      return true;
    }

    const bool isFile = status.kind == macfs::ItemKind::File;
    auto xattrs = ops::getExtendedAttributesAtPath(walk.fm, walk.store, at, true);
    // No set together with code 0 is not a failure: the item goes on with an empty dictionary.
    if (!xattrs.value.set && xattrs.leaves.value() != 0) {
      // The Part streams such an item without its attributes; they would be lost unseen.
      recordError(tasks::streamOSStatusError(xattrs.leaves));
      return false;
    }
    Value extended = Value::dictionary();
    if (xattrs.value.set)
      for (const auto& [attribute, value] : *xattrs.value.set) extended.set(attribute, Value(value));
    // The POSIX ACLs travel among the attributes under their own names: without them the
    // copy would keep the source's mask as its group bits.
    auto acls = walk.store.posixAcls(at);
    if (!acls) {
      recordError(Error::errorWithPOSIXErrCode(acls.error()));
      return false;
    }
    if (!acls->access.empty()) extended.set(macfs::kPosixAccessAclAttribute, Value(acls->access));
    if (!acls->defaults.empty()) extended.set(macfs::kPosixDefaultAclAttribute, Value(acls->defaults));
    // Present for every file and folder, also when no Finder info is stored.
    extended.set(macfs::kFinderInfoName, Value(is::finderInfoEntry(a.item.metadata.finderInfo)));
    if (!walk.write(isFile ? is::kFile : is::kFold, tag1, Value(name), std::nullopt) ||
        !walk.write(is::kAttr, tag1, augmentedAttributeDictionary(a), std::nullopt) ||
        !walk.write(is::kXttr, tag1, extended, std::nullopt))
      return false;

    if (isFile) {
      FlattenedFork forks{walk.write, [this] { return isCancelled(); }, [this] { holdWhilePaused(); },
                          [this](uint64_t n) {
                            processedFileSize_ += n;
                            updateProgress();
                          },
                          stream().optimalWriteSize()};
      auto fd = walk.store.openDataFork(macfs::Item::atPath(at), false);
      if (!fd) {
        recordError(Error::errorWithOSStatusCode(fd.error()));
        return false;
      }
      // Only the inode that was described is streamed: anything put in its place since is not.
      auto inode = walk.store.inodeOfDescriptor(fd->get());
      if (!inode || *inode != status.inode) {
        recordError(Error::errorWithOSStatusCode(kFileNotFoundErr));
        return false;
      }
      // Borrowed from fd, which stays open until the end of this block and so outlasts the reads.
      const int descriptor = fd->get();
      if (!forks.run(is::kData, is::kAtad, tag1, status.size, [descriptor](uint64_t offset, std::span<uint8_t> into) {
            return macfs::fd::readAt(descriptor, offset, into);
          })) {
        // The read's own code is preferred; 0 means that a read came back empty or a write failed,
        // which counts as a bad stream.
        recordErrorUnlessOne(Error::errorWithOSStatusCode(forks.lastReadCode ? forks.lastReadCode : kBadStreamErr));
        return false;
      }
      Bytes resource;
      // The resource fork is read into memory whole, and only when its reported size is above 0.
      // Without one the section is still written, with length 0, because the layout of a file
      // requires it.
      if (a.additions && a.additions->resourceSize.value_or(0) > 0) {
        auto value = walk.store.resourceForkValue(macfs::Item::atPath(at), macfs::LinkMode::Link);
        if (!value) {
          recordError(Error::errorWithOSStatusCode(value.error()));
          return false;
        }
        if (*value) resource = std::move(**value);
      }
      if (!forks.run(is::kRsrc, is::kCrsr, tag1, resource.size(), [&resource](uint64_t offset, std::span<uint8_t> into) {
            // The loop in run calls this only while the offset is below the length, so the
            // subtraction cannot wrap.
            const uint64_t n = std::min<uint64_t>(into.size(), resource.size() - offset);
            std::copy_n(resource.begin() + ptrdiff_t(offset), size_t(n), into.begin());
            return macfs::Result<uint64_t>(n);
          })) {
        recordErrorUnlessOne(Error::errorWithOSStatusCode(forks.lastReadCode ? forks.lastReadCode : kBadStreamErr));
        return false;
      }
      ++processedItemCount_;
      if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
      return walk.write(is::kElif, tag1, Value(), std::nullopt);
    }

    auto held = walk.store.holdFolderEntry(folder, name);
    auto names = held ? walk.store.heldFolderNames(**held) : macfs::Failure{held.error()};
    if (!names) {
      recordError(Error::errorWithCocoaErrCode(names.error()));
      return false;
    }
    // Raised only around the children and lowered before the folder counts itself, so a package
    // adds one display item here just as in the counting pass.
    if (isPackage) ++nestedPackageCount_;
    bool ok = walk.write(is::kCont, tag1, Value(), std::nullopt);
    for (const auto& child : *names) {
      if (!ok) break;
      auto childStatus = walk.store.itemStatus((*held)->entryPath(child));
      // Decided before the "item" atom goes out, since flattenItem would notice the kind too late
      // to avoid an empty entry. A child whose status cannot be read is not skipped: flattenItem
      // looks it up again and reports the failure.
      if (childStatus && childStatus->kind == macfs::ItemKind::Other) continue;  // no empty entry
      // The first failure skips the rest of the chain, leaving the sections open; that does no
      // harm because the failing stream is purged.
      ok = walk.write(is::kItem, tag1, Value(), std::nullopt) && flattenItem(walk, **held, child) &&
           walk.write(is::kMeti, tag1, Value(), std::nullopt);
    }
    if (isPackage) --nestedPackageCount_;
    if (!ok) {
      // An entry's own error (a name that is no UTF-8, say) tells more than a bad stream.
      recordErrorUnlessOne(Error::errorWithOSStatusCode(kBadStreamErr));
      return false;
    }
    if (!walk.write(is::kTnoc, tag1, Value(), std::nullopt)) return false;
    ++processedItemCount_;
    if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
    return walk.write(is::kDlof, tag1, Value(), std::nullopt);
  };

  // Starts false so that a caught exception takes the failure path below.
  bool ok = false;
  try {
    ok = body();
    if (!ok) stream().purge();
  } catch (const std::exception& e) {
    recordErrorUnlessOne(Error::errorWithException("NSGenericException", e.what()));
  }
  if (ok) {
    updateProgress();
  } else {
    recordErrorUnlessOne(Error::errorWithOSStatusCode(kBadStreamErr));
    // Progress also goes to 100 on failure: it says that the work is over, not that it succeeded.
    percentComplete_.store(100.0);
  }
  return ok;
}

// ---- The task ----

VLFileManagerLoadItemDiscreteTask::VLFileManagerLoadItemDiscreteTask(
    std::weak_ptr<VLFileManager> fileManager, std::shared_ptr<VLFileManagerAsyncFlatten> operation)
    : VLFileManagerDiscreteTask(std::move(fileManager), std::move(operation)) {}

// The cast holds because the constructor accepts no other type of operation.
VLFileManagerAsyncFlatten& VLFileManagerLoadItemDiscreteTask::flattening() const {
  return static_cast<VLFileManagerAsyncFlatten&>(operation());
}

// Applies the client's command first, then takes data, then reports. Once the task has stopped
// running there is no reply at all, and the client learns the outcome from the error code that the
// dispatcher leaves.
std::optional<Value> VLFileManagerLoadItemDiscreteTask::probeWithArguments(const tasks::DiscreteTaskArguments& arguments) {
  if (status() != kRunning) return std::nullopt;
  auto& f = flattening();
  // Of several flags set at once only the first counts, in the order abort, pause, unpause.
  if (arguments.taskShouldAbort())
    cancel();
  else if (arguments.taskShouldPause())
    f.setPaused(true);
  else if (arguments.taskShouldUnPause())
    f.setPaused(false);

  tasks::DiscreteTaskArguments reply;
  // Read before the hold: the pass holds the stream before it says it is over, so a reply
  // that says the count is done never carries data from before the release.
  const bool counted = f.preflightComplete();
  // The status is asked again because the abort above may have changed it. A paused or stopped
  // task gives up no data, but the reply is still filled in.
  if (status() == kRunning && !f.paused()) {
    VLBFIFOBuffer& fifo = f.stream();
    // The task finishes only when the stream has nothing more to give. The operation's error is
    // adopted before the status changes, so a finished task already carries it.
    if (fifo.depleated()) {
      adoptOperationError();
      changeStatus(kFinished);
    } else {
      // Only what is there now: a probe never waits for the operation.
      const uint64_t waiting = fifo.availableReadDataSize().value_or(0);
      auto bytes = waiting ? fifo.readFullDataOfSize(waiting) : std::nullopt;
      reply.setTaskData(bytes ? std::move(*bytes) : Bytes{});  // moved, not copied
    }
  }
  // Read once, so that the status and the progress in one reply agree.
  const int32_t now = status();
  if (now == kFailed) adoptOperationError();
  reply.setTaskStatus(now);
  reply.setTaskError(lastError());
  reply.setTaskPreflightComplete(counted);
  reply.setTaskProgress(now == kFinished || now == kFailed ? 100.0 : f.percentComplete());
  reply.setTaskItemCount(f.totalItemCount());
  reply.setTaskItemSize(f.totalFileSize());
  reply.setTaskDisplayItemCount(f.totalDisplayItemCount());
  reply.setTaskProcessedCount(f.processedItemCount());
  reply.setTaskProcessedSize(f.processedFileSize());
  reply.setTaskProcessedDisplayCount(f.processedDisplayItemCount());
  // What is left after this probe took its share, including anything the operation has written
  // since.
  reply.setTaskAvailableDataSize(uint32_t(f.stream().availableReadDataSize().value_or(0)));
  return reply.value();
}

namespace ha::tasks {

// Without a path or a list of names there is no task, which the dispatcher reports as -2085. An
// empty list is accepted and gives an empty stream.
std::shared_ptr<VLFileManagerDiscreteTask> makeLoadTask(const std::shared_ptr<VLFileManager>& fm,
                                                        const DiscreteTaskRequest& request) {
  if (!fm || !request.path || !request.items) return nullptr;
  auto fifo = VLBFIFOBuffer::initWithBufferSize(kItemStreamBufferSize);
  if (!fifo) return nullptr;
  // The operation takes over the FIFO, and the task reaches it only through the operation, so both
  // work on the same buffer.
  auto operation = std::make_shared<VLFileManagerAsyncFlatten>(fm, *request.path, *request.items, std::move(fifo));
  return std::make_shared<VLFileManagerLoadItemDiscreteTask>(fm, std::move(operation));
}

}  // namespace ha::tasks
