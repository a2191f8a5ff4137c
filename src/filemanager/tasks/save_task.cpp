/*
 * Rebuilds files, folders and symbolic links beneath a destination folder from an item stream that
 * the client sends in pieces. Each probe of the task puts its piece into a buffer; main() reads
 * atoms from that buffer and makes one top-level item per turn through inflateToPath, which calls
 * itself by way of inflateFolder for what lies inside a folder. An item is filled under its build
 * name, then gets its attributes, and a replacing item or a new file is moved to its final name
 * last. A malformed stream raises InflateStreamFault, which inflateToPath turns into a recorded
 * error, and a recorded error ends the run. The probes and main() share the stream, the progress
 * counters and the option flags, so a probe can still change an option for items not yet begun.
 */
#include "filemanager/tasks/save_task.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/string_additions.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/acl_text.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "filemanager/ops/copies_under_way.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/sync_preparation.h"
#include "filemanager/ops/unique_names.h"
#include "platform/bundle.h"

using namespace ha;
namespace is = ha::itemstream;
using ha::tasks::kBadStreamErr;
using ha::tasks::kStreamItemFailedErr;

namespace {

// Counted in bytes, not characters: a name of 100 characters of three bytes each is 300 bytes long
// and is refused.
constexpr uint32_t kMaxStreamNameBytes = 255;
// New items start closed to everyone but their owner; the mode from "attr" is set by
// applyAttributes once the contents are in.
constexpr uint32_t kNewFileMode = 0600;
constexpr uint32_t kNewFolderMode = 0700;
constexpr const char* kCopySuffixKey = "COPY_SUFFIX";

// A name the stream may give an item: one component of a path, as a Linux name holds it.
bool isStreamItemName(const std::string& name) {
  return macfs::isSingleName(name) && name.size() <= kMaxStreamNameBytes;
}

// The result may hold no error, which is why applyAttributes checks hasError() after recording it
// and falls back to kStreamItemFailedErr.
std::optional<Error> inflatePosixError(const ops::LastError& leaves) {
  return Error::errorWithPOSIXErrCode(leaves.value());
}

// A lookup that gives back the key itself counts as no translation, and the built-in suffix is
// used.
std::string copySuffix() {
  std::string suffix = Bundle::main().localizedString(kCopySuffixKey);
  return suffix == kCopySuffixKey ? " copy" : suffix;
}

// "name copy.ext": the suffix before the extension, when the name has one.
std::string renamedCopyName(const std::string& name) {
  // With the suffix " copy", "report.txt" becomes "report copy.txt" and "archive.tar.gz" becomes
  // "archive.tar copy.gz". A dot at the start or the end marks no extension, so ".profile" becomes
  // ".profile copy".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + copySuffix();
  return appendPathExtension(name.substr(0, dot) + copySuffix(), std::string_view(name).substr(dot + 1));
}

// A stream fault ends reading at once: what remains is unread.
struct InflateStreamFault {};

}  // namespace

// A folder items are made in: its held descriptor and the path the client knows it by.
struct VLFileManagerAsyncInflate::Folder {
  // A reference, not a share: the held folder must outlive this struct. main() and inflateFolder
  // keep theirs in a local variable for as long as items are made in it.
  const macfs::HeldFolder& held;
  std::string path;
  std::string at(const std::string& name) const { return held.entryPath(name); }
};

// One item being made.
struct VLFileManagerAsyncInflate::Build {
  std::string name;       // the name it ends with
  std::string buildName;  // the name it is made under (a hidden one while it replaces another)
  bool replacing = false;
  bool built = false;  // a file's data fork or a folder's contents: removed when the item fails
  // The counters as they stood before this item. replaceExisting puts them back when the swap
  // fails, so that neither the item nor anything inside it stays counted.
  uint32_t itemCount, displayCount, packages;
  uint64_t fileSize;
  // A file that replaces nothing is built under a temporary name and renamed into place
  // when complete; one that replaces is built under its hidden name, noted the same way.
  std::optional<ops::TemporaryCopy> temporary;
  // Default-constructed, tied to no name, for a link or folder that replaces nothing; made() still
  // goes to it then.
  ops::CopyUnderWay hiddenNote;
  // The item under its build name is the one with this inode: the note says so, so that a
  // later start removes that item and nothing else found under the name.
  void made(uint64_t inode) { (temporary ? temporary->note : hiddenNote).made(inode); }
};

// The base class is initialised first and has already taken over the `stream` parameter, so the
// reader must get the buffer from this->stream(). The reader also gets a check for cancellation
// that refers to this object.
VLFileManagerAsyncInflate::VLFileManagerAsyncInflate(std::weak_ptr<VLFileManager> fileManager, std::string destPath,
                                                     std::shared_ptr<VLBFIFOBuffer> stream)
    : StreamOperation(std::move(stream)),
      fileManager_(std::move(fileManager)),
      destPath_(std::move(destPath)),
      reader_(this->stream(), [this] { return isCancelled(); }) {}

// Holds nothing until main() has finished its loop, and stays so when nothing was collected. The
// array is moved in whole under the same lock, so a probe sees the complete list or none.
std::optional<Value::Array> VLFileManagerAsyncInflate::createdItems() const {
  std::lock_guard lock(createdMutex_);
  return createdItems_;
}

void VLFileManagerAsyncInflate::main() {
  recordError(std::nullopt);
  recursiveDepth_ = 0;
  if (itemCollectionMode != 0) collector_.emplace();
  // The lock keeps the file manager alive for the whole run, which is what makes the plain pointer
  // fm_ usable in the other methods; it is cleared before the lock is let go.
  if (auto fm = fileManager_.lock()) {
    fm_ = fm.get();
    macfs::Store& store = fm->store();
    try {
      auto constructed = ops::constructPath(*fm, store, destPath_);
      auto held = store.holdFolder(destPath_);
      // What decides is whether the folder can be held, so a failed constructPath does not stop
      // the save by itself. If the hold fails too, the construction's error is reported as the
      // earlier cause.
      if (!held) {
        recordError(inflatePosixError(constructed.value ? ops::LastError::code(held.error()) : constructed.leaves));
      } else {
        const Folder top{**held, destPath_};
        // Read once and used for the whole tree: without assertOwnership, new items get the owner
        // and group of the destination folder. If the status cannot be read, both stay unset.
        if (auto status = store.itemStatus(top.at("."))) {
          parentOwnerID_ = status->userID;
          parentGroupID_ = status->groupID;
        }
        while (!isCancelled()) {
          inflateToPath(top, nullptr);
          if (pollInterval.count() > 0) std::this_thread::sleep_for(pollInterval);
          if (hasError()) break;
          const uint32_t total = totalItemCount_.load();
          // With a total of 5 and 3 items made, the loop goes on even when the buffer is empty,
          // since two more are due. Without a total it goes on only while bytes are waiting, so a
          // client that sends no count must not let the buffer run dry between items.
          if (!((total != 0 && processedItemCount_.load() < total) || stream().isDataAvailable())) break;
        }
      }
    } catch (const std::exception& e) {
      recordErrorUnlessOne(Error::errorWithException("NSGenericException", e.what()));
    }
    fm_ = nullptr;
  } else {
    // The file manager is gone, so there is nothing to save with; the run ends as a cancelled one.
    cancel();
  }
  if (collector_ && !collector_->empty()) {
    std::lock_guard lock(createdMutex_);
    createdItems_ = std::move(*collector_);
  }
  collector_.reset();
  stream().setReadLocked(true);
  stream().setWriteLocked(true);
  // Recorded last and without the "unless one" form, so that a cancelled run reports the
  // cancellation and not an error that followed from it.
  if (isCancelled()) recordError(Error::userCanceledError());
}

// For reads inside an item, where the end of the stream is a fault. It throws instead of returning
// an empty optional, so callers there use the result unchecked.
std::optional<VLBAtom> VLFileManagerAsyncInflate::nextAtom() {
  auto atom = reader_.next();
  if (!atom) throw InflateStreamFault{};
  return atom;
}

// For reads between top-level items, the one place where the stream may end properly. An empty
// result means just that: not cancelled, the write side locked, nothing left to read and the
// announced count reached. Any other failed read is a fault. awaitingItem_ is set only around the
// read, to tell endInputIfComplete that no item is half made.
std::optional<VLBAtom> VLFileManagerAsyncInflate::nextItemAtom() {
  awaitingItem_ = true;
  auto atom = reader_.next();
  awaitingItem_ = false;
  if (atom) return atom;
  if (!isCancelled() && stream().writeLocked() && !stream().isDataAvailable() && allCountedItemsMade())
    return std::nullopt;
  throw InflateStreamFault{};
}

// A total of 0 means that no count is known, so it never counts as complete. The test is "at
// least", because a folder that grew after the count can bring more items than announced.
bool VLFileManagerAsyncInflate::allCountedItemsMade() const {
  const uint32_t total = totalItemCount_.load();
  return total != 0 && processedItemCount_.load() >= total;
}

// Called by a probe that brings a count but no data. Locking the write side lets a read that waits
// for another item come to its end, and nextItemAtom then takes it as the proper end of the
// stream.
void VLFileManagerAsyncInflate::endInputIfComplete() {
  // Only between items: inside one, an item added to the source since the count may still
  // be on its way.
  if (awaitingItem_ && allCountedItemsMade() && !stream().isDataAvailable()) stream().setWriteLocked(true);
}

// Returns true whenever it returns at all; a failed skip throws. This lets inflateToPath use it as
// a condition.
bool VLFileManagerAsyncInflate::skipAtom(const VLBAtom& atom) {
  if (!reader_.skip(atom)) throw InflateStreamFault{};
  return true;
}

// Makes one item, from its opening atom to its final name, and returns true when it is in place.
// `emptyEntry` is null at the top level; there a kMeti atom is no empty entry but falls to the
// last branch and fails. Except for the proper end of the stream and a cancellation found on
// entry, a false result comes with a recorded error.
bool VLFileManagerAsyncInflate::inflateToPath(const Folder& folder, bool* emptyEntry) {
  holdWhilePaused();
  if (isCancelled()) return false;
  // Lowers the depth again on every way out, the early returns included. The depth is 1 for a
  // top-level item and 2 for an item directly inside it.
  struct Depth {
    int32_t& d;
    ~Depth() { --d; }
  } depth{++recursiveDepth_};
  macfs::Store& store = fm_->store();
  bool ok = false;
  std::optional<Build> build;
  try {
    // Each nested folder adds a round of calls to the stack, so the stream must not be able to set
    // the depth freely.
    if (recursiveDepth_ > int32_t(is::kMaxFolderDepth)) throw InflateStreamFault{};
    auto atom = recursiveDepth_ == 1 ? nextItemAtom() : nextAtom();
    // Leaves without recording an error or touching the progress; main() then finds the count
    // reached and no data waiting, and ends its loop.
    if (!atom) return false;  // the stream ended after its last item
    const uint32_t kind = atom->atomKind();
    if (kind == is::kMeti && emptyEntry) {
      // An entry another writer left for an item it did not stream.
      *emptyEntry = true;
      // Counted like a made item, because the client's total may include it; otherwise the count
      // would never reach the total.
      ++processedItemCount_;
      if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
      ok = true;
    } else if (kind == is::kFile || kind == is::kFold || kind == is::kLink) {
      build.emplace();
      build->itemCount = processedItemCount_.load();
      build->displayCount = processedDisplayItemCount_.load();
      build->packages = nestedPackageCount_;
      build->fileSize = processedFileSize_.load();
      const Value& object = atom->atomRepresentedObject();
      if (!object.isString()) throw InflateStreamFault{};
      build->name = object.stringValue();
      // Used for the first item alone: it is cleared here, so later items and everything inside a
      // folder keep the names from the stream.
      if (seedName) {
        build->name = *seedName;
        seedName.reset();
      }
      // Tested after the seed name is put in, so that name must pass too. The name is joined to
      // the folder's path below, and more than one component would lead out of that folder.
      if (!isStreamItemName(build->name)) throw InflateStreamFault{};
      build->buildName = build->name;
      if (store.itemStatus(folder.at(build->name))) {
        // Replacing wins when both options are set. For a taken "a.txt", replacing asks for the
        // hidden ".a.txt" as the build name and renaming asks for "a copy.txt"; uniqueFileName
        // then settles on a free name. With neither option the item fails as a duplicate.
        std::optional<std::string> wanted;
        if (replaceItemAtDestination.load())
          wanted = "." + build->name;
        else if (renameItemAtDestination.load())
          wanted = renamedCopyName(build->name);
        if (!wanted) {
          recordError(Error::errorWithOSStatusCode(kDuplicateNameErr));
        } else {
          auto unique = ops::uniqueFileName(*fm_, store, *wanted, folder.at("."), int32_t(kMaxStreamNameBytes), true, 0);
          if (!unique.value.name) {
            recordError(tasks::streamOSStatusError(unique.leaves));
            if (!hasError()) recordError(Error::errorWithOSStatusCode(kParamErr));
          } else {
            build->buildName = *unique.value.name;
            build->replacing = replaceItemAtDestination.load();
            // A renamed item keeps its new name for good, while a replacing one uses the unique
            // name only until the swap.
            if (!build->replacing) build->name = build->buildName;
          }
        }
      }
      if (!hasError() && kind == is::kFile && !build->replacing) {
        auto begun = ops::beginTemporaryCopy(*fm_, store, folder.held, build->name);
        if (!begun.value) {
          recordError(tasks::streamOSStatusError(begun.leaves));
          if (!hasError()) recordError(Error::errorWithOSStatusCode(kStreamItemFailedErr));
        } else {
          build->temporary = std::move(begun.value);
          build->buildName = macfs::splitPath(build->temporary->path).leaf;
        }
      } else if (!hasError() && build->replacing) {
        // Noted before anything is made under the hidden name; made() adds the inode once the item
        // exists.
        build->hiddenNote = ops::CopyUnderWay(folder.held, build->buildName);
      }
      if (!hasError()) {
        ok = kind == is::kLink ? inflateLink(folder, *build) : inflateFileOrFolder(folder, *build, kind == is::kFile);
        if (ok && build->replacing) ok = replaceExisting(folder, *build);
        if (ok && build->temporary) {
          // The name was free when it was looked up, but another item may have taken it while the
          // data came in. That case is reported as a duplicate, like one found at the start.
          if (auto placed = ops::placeTemporaryCopy(store, *build->temporary); !placed) {
            recordError(placed.error() == kDarwinEEXIST ? Error::errorWithOSStatusCode(kDuplicateNameErr)
                                                        : Error::errorWithPOSIXErrCode(placed.error()));
            ok = false;
          }
        }
        if (ok) {
          const std::string finalPath = macfs::joinPath(folder.path, build->name);
          if (recursiveDepth_ == 1 && hideExtensionAtDestination.load()) {
            ops::AttributeChanges hide;
            hide.extensionHidden = true;
            // A finishing touch: the item is saved whether the extension hides or not.
            (void)ops::changeFileAttributes(*fm_, store, hide, folder.at(build->name));
          }
          // Mode 2 lists nested items as well, and they come before their folder because the
          // folder is finished last. Any other nonzero mode lists top-level items only.
          if (collector_ && (itemCollectionMode == 2 || recursiveDepth_ == 1)) collector_->push_back(Value(finalPath));
        }
      }
    } else if (skipAtom(*atom)) {
      recordErrorUnlessOne(Error::errorWithOSStatusCode(kStreamItemFailedErr));
    }
  } catch (const InflateStreamFault&) {
    stream().dump();
    // A fault deep inside is caught at its own level first, and each folder above then fails in
    // turn. Keeping the first error leaves the most exact one for the client.
    recordErrorUnlessOne(Error::errorWithOSStatusCode(kBadStreamErr));
    ok = false;
  } catch (const std::exception& e) {
    recordErrorUnlessOne(Error::errorWithException("NSGenericException", e.what()));
    ok = false;
  }
  if (isCancelled()) {
    recordError(Error::userCanceledError());
    ok = false;
  }
  if (ok) {
    updateProgress();
  } else {
    // Only an item whose data fork or contents were completed is removed here. inflateDataFork
    // clears away its own partial file, and when creating failed, whatever stands under the name
    // is not this item. replaceExisting resets `built` once it has dealt with its own failure.
    if (build && build->built && build->temporary)
      ops::removeOwnCopy(*fm_, store, folder.at(build->buildName));
    else if (build && build->built)
      (void)store.removeItem(folder.at(build->buildName));  // best effort: the item failed already
    recordErrorUnlessOne(Error::errorWithOSStatusCode(kStreamItemFailedErr));
    percentComplete_.store(100.0);
  }
  return ok;
}

// Reads the atoms of one file or folder up to its closing atom. Attributes are only kept while
// reading and set at the end: a locked or read-only item could not take its contents any more. A
// false result without a recorded error from one of the fork or folder methods means a malformed
// stream and is turned into a fault.
bool VLFileManagerAsyncInflate::inflateFileOrFolder(const Folder& folder, Build& build, bool isFile) {
  std::optional<Value> attributes, extended;
  bool resourceDone = false;
  for (;;) {
    if (isCancelled()) return false;
    auto atom = nextAtom();
    const uint32_t kind = atom->atomKind();
    const Value& object = atom->atomRepresentedObject();
    // Either kind may come before or after the contents; a second one of the same kind takes the
    // place of the first.
    if (kind == is::kAttr || kind == is::kXttr) {
      if (!object.isDictionary()) throw InflateStreamFault{};
      (kind == is::kAttr ? attributes : extended) = object;
    } else if (kind == is::kCont && !isFile && !build.built) {
      // The type is known here only if "attr" came before the contents. Otherwise the folder is
      // treated as a plain one, and the items inside it count for display.
      const Value* type = attributes ? attributes->find(kNSFileType) : nullptr;
      const bool isPackage = type && type->isString() && type->stringValue() == kNSFileTypePackage;
      if (!inflateFolder(folder, build, isPackage)) {
        if (!hasError()) throw InflateStreamFault{};
        return false;
      }
      build.built = true;
    } else if (kind == is::kCont) {
      // Passed over alone.
    } else if (kind == is::kData) {
      // A folder has no data fork, and a file has one at most.
      if (!isFile || build.built) throw InflateStreamFault{};
      if (!inflateDataFork(folder, build)) {
        if (!hasError()) throw InflateStreamFault{};
        return false;
      }
      build.built = true;
    } else if (kind == is::kRsrc && isFile && build.built && !resourceDone) {
      resourceDone = true;
      // A positive size announces blocks that inflateResourceFork must read. With zero, or a value
      // that is no number, no fork is stored and the atom is merely skipped.
      if (object.unsignedLongLongValue() > 0 && object.isNumber()) {
        if (!inflateResourceFork(folder, build.buildName)) {
          if (!hasError()) throw InflateStreamFault{};
          return false;
        }
      } else {
        skipAtom(*atom);
      }
    } else if (kind == is::kRsrc) {
      // Passed over alone.
    } else if (kind == (isFile ? is::kElif : is::kDlof)) {
      // Even an empty file must bring its data fork and an empty folder its contents; without them
      // nothing was created that attributes could be set on.
      if (!build.built) throw InflateStreamFault{};
      break;
    } else if (kind == is::kElif || kind == is::kDlof) {
      throw InflateStreamFault{};
    } else {
      skipAtom(*atom);
    }
  }
  if (isCancelled() || hasError()) return false;
  ++processedItemCount_;
  // Items inside a package count as items but not for display. A top-level package with 10 files
  // adds 11 to the first counter and 1 to the second, because inflateFolder has already left the
  // package when the package itself is counted.
  if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
  macfs::Store& store = fm_->store();
  if (extended) {
    // The POSIX ACLs among the attributes are the item's ACLs, set as such before its mode.
    Value attributes = *extended;
    macfs::PosixAcls acls;
    for (const auto& [name, into] : {std::pair{macfs::kPosixAccessAclAttribute, &acls.access},
                                     std::pair{macfs::kPosixDefaultAclAttribute, &acls.defaults}}) {
      if (const Value* v = attributes.find(name); v && v->isData()) *into = v->dataValue();
      // Taken out even when the value is not data, so that setExtendedAttributes never gets an ACL
      // as an ordinary attribute.
      attributes.erase(name);
    }
    if (auto set = store.setPosixAcls(folder.at(build.buildName), acls); !set) {
      recordError(Error::errorWithPOSIXErrCode(set.error()));
      return false;
    }
    auto set = ops::setExtendedAttributes(*fm_, store, attributes, folder.at(build.buildName));
    if (!set.value) {
      recordError(tasks::streamOSStatusError(set.leaves));
      if (!hasError()) recordError(Error::errorWithOSStatusCode(kStreamItemFailedErr));
      return false;
    }
  }
  // "attr" is required, unlike the extended attributes.
  if (!attributes) throw InflateStreamFault{};
  return applyAttributes(folder, build.buildName, *attributes);
}

// Sets owner, then mode and the other attributes, then the lock. The order matters, so a new
// attribute belongs before the lock.
bool VLFileManagerAsyncInflate::applyAttributes(const Folder& folder, const std::string& name, const Value& attributes) {
  macfs::Store& store = fm_->store();
  const std::string at = folder.at(name);
  ops::AttributeChanges changes = attributeChangesFrom(attributes, *fm_);
  // The owner and group named in the stream are dropped in favour of the destination folder's.
  // Where those could not be read, the item keeps the ones it was created with.
  if (!assertOwnership.load()) {
    changes.ownerID = parentOwnerID_;
    changes.groupID = parentGroupID_;
  }
  auto fail = [this](const ops::LastError& leaves) {
    recordError(inflatePosixError(leaves));
    if (!hasError()) recordError(Error::errorWithOSStatusCode(kStreamItemFailedErr));
    return false;
  };
  // Owner first: changing it clears the set-ID bits that the mode then sets.
  if (changes.ownerID || changes.groupID) {
    auto status = store.itemStatus(at);
    if (!status) return fail(ops::LastError::code(status.error()));
    // The call needs both values, so the one that is not to change is filled in from the item's
    // present status.
    auto owned = store.changeOwner(at, changes.ownerID.value_or(status->userID), changes.groupID.value_or(status->groupID));
    if (!owned) return fail(ops::LastError::code(owned.error()));
  }
  // Cleared so that changeFileAttributes does not change the owner a second time, after the mode
  // is set.
  changes.ownerID.reset();
  changes.groupID.reset();
  // The immutable flag last: nothing changes a locked item.
  const std::optional<bool> immutable = changes.immutable;
  changes.immutable.reset();
  auto applied = ops::changeFileAttributes(*fm_, store, changes, at);
  if (!applied.value) return fail(applied.leaves);
  if (immutable && *immutable) {
    ops::AttributeChanges lock;
    lock.immutable = true;
    auto locked = ops::changeFileAttributes(*fm_, store, lock, at);
    if (!locked.value) return fail(locked.leaves);
  }
  return true;
}

// Gathers the target first and makes the link only after the closing atom, so a stream that breaks
// off in between leaves no link behind. If several targets come, the last one counts.
bool VLFileManagerAsyncInflate::inflateLink(const Folder& folder, Build& build) {
  std::optional<std::string> target;
  for (;;) {
    if (isCancelled()) return false;
    auto atom = nextAtom();
    if (atom->atomKind() == is::kDest) {
      if (!atom->atomRepresentedObject().isString()) throw InflateStreamFault{};
      target = atom->atomRepresentedObject().stringValue();
    } else if (atom->atomKind() == is::kKnil) {
      break;
    } else {
      skipAtom(*atom);
    }
  }
  if (hasError() || isCancelled()) return false;
  if (!target) throw InflateStreamFault{};
  macfs::Store& store = fm_->store();
  const std::string at = folder.at(build.buildName);
  auto made = store.createSymbolicLink(at, *target);
  if (!made) {
    recordError(Error::errorWithPOSIXErrCode(made.error()));
    return false;
  }
  if (auto status = store.itemStatus(at)) build.made(status->inode);
  ++processedItemCount_;
  // A link's size is the length of its target in bytes: "../a" adds 4.
  processedFileSize_ += target->size();
  if (nestedPackageCount_ == 0) ++processedDisplayItemCount_;
  // A link carries no owner of its own: without "dOwner" it takes the destination's.
  if (!assertOwnership.load() && (parentOwnerID_ || parentGroupID_)) {
    auto status = store.itemStatus(at);
    // Best effort, as the owners of the other items (changeFileAttributes): an owner the
    // process may not give leaves the link the process's.
    if (status)
      (void)store.changeOwner(at, parentOwnerID_.value_or(status->userID), parentGroupID_.value_or(status->groupID));
  }
  return true;
}

// Puts the finished item in the place of the old one by exchanging the two names and then removing
// the old item. The old item thus exists until the new one stands under the final name, and a
// failed exchange leaves it where it was.
bool VLFileManagerAsyncInflate::replaceExisting(const Folder& folder, Build& build) {
  macfs::Store& store = fm_->store();
  const std::string fresh = folder.at(build.buildName);
  const std::string old = folder.at(build.name);
  // A locked new item cannot be swapped: its locks are lifted for the swap and set again on
  // it afterwards, wherever it then is.
  const auto freshFlags = store.flags(macfs::Item::atPath(fresh), macfs::LinkMode::Link);
  // Zero when the flags cannot be read or no lock is set; lockNew then does nothing.
  const uint32_t locks = freshFlags ? *freshFlags & ops::kImmutableAndAppendFlags : 0;
  // The locks were set on the new item a moment ago: lifting and setting them again does
  // as that did, and a lift that fails shows in the swap's answer.
  auto lockNew = [&](const std::string& at, bool on) {
    if (locks)
      (void)store.setFlags(macfs::Item::atPath(at), on ? *freshFlags : *freshFlags & ~locks, macfs::LinkMode::Link);
  };
  lockNew(fresh, false);
  // Valid only while the new item is under the hidden name, since it removes whatever `fresh`
  // names. It also takes the item back out of the counters and resets `built`, so that
  // inflateToPath does not remove it again.
  auto undo = [&](int32_t code) {
    (void)store.removeItem(fresh);  // best effort: `code` is the answer
    processedItemCount_.store(build.itemCount);
    processedDisplayItemCount_.store(build.displayCount);
    nestedPackageCount_ = build.packages;
    processedFileSize_.store(build.fileSize);
    build.built = false;
    recordError(Error::errorWithPOSIXErrCode(code));
    return false;
  };
  // Read before the exchange, because afterwards this path names the new item.
  const auto replaced = store.itemStatus(old);
  auto swapped = store.exchangeItems(fresh, old);
  if (!swapped) return undo(swapped.error());
  // The old item is now under the hidden name, for a later start to remove if this run ends here.
  if (replaced) build.made(replaced->inode);
  // After the exchange the `fresh` path names the old item, so this removes the old one.
  auto removed = store.removeItem(fresh);
  if (!removed) {
    // The old item could not be removed, so the names are exchanged back. If that works, `fresh`
    // names the new item again and undo() may remove it.
    if (!store.exchangeItems(fresh, old)) {
      // The new item stays in place; what is left of the old one keeps the hidden name.
      lockNew(old, true);
      recordError(Error::errorWithPOSIXErrCode(removed.error()));
      build.built = false;
      return false;
    }
    return undo(removed.error());
  }
  lockNew(old, true);
  return true;
}

// Writes the blocks of a data fork into a new file and removes that file itself on failure. False
// without a recorded error means that the stream was at fault; the caller raises it.
bool VLFileManagerAsyncInflate::inflateDataFork(const Folder& folder, Build& build) {
  macfs::Store& store = fm_->store();
  const std::string& name = build.buildName;
  auto created = store.createFileAtPath(folder.at(name), kNewFileMode, false);
  if (!created) {
    recordError(Error::errorWithPOSIXErrCode(created.error()));
    return false;
  }
  UniqueFd file = std::move(created.value());
  // Asked of the open descriptor and not of the path, so the note names the very file that was
  // created here.
  if (auto inode = store.inodeOfDescriptor(file.get())) build.made(*inode);
  bool ok = false;
  uint64_t offset = 0;
  try {
    for (;;) {
      if (isCancelled()) break;
      // Read directly and not through nextAtom, so that the end of the stream leads to the
      // clean-up below.
      auto atom = reader_.next();
      if (!atom) break;
      if (atom->atomKind() == is::kBlok) {
        const Value& object = atom->atomRepresentedObject();
        if (!object.isData()) break;
        // Zeros stay holes (the stream cannot tell holes from zeros); the file's size is
        // set at the end.
        auto written = macfs::fd::writeAtLeavingHoles(file.get(), offset, object.dataValue());
        if (!written) {
          recordError(Error::errorWithOSStatusCode(written.error()));
          break;
        }
        offset += *written;
        processedFileSize_ += *written;
        updateProgress();
      } else if (atom->atomKind() == is::kAtad) {
        // Needed for a fork that ends in zeros: they were left as a hole, so the file would
        // otherwise end with its last written byte. Only the closing atom makes the fork complete.
        if (auto sized = macfs::fd::truncate(file.get(), offset); !sized) {
          recordError(Error::errorWithOSStatusCode(sized.error()));
          break;
        }
        ok = true;
        break;
      } else if (!reader_.skip(*atom)) {
        break;
      }
      // A pause takes hold between two atoms, never within a block.
      holdWhilePaused();
    }
  } catch (...) {
    (void)store.removeItem(folder.at(name));  // best effort: the exception goes on to be logged
    // inflateToPath records the exception. `built` is still false there, so the file is not
    // removed twice.
    throw;
  }
  file.reset();
  if (!ok) (void)store.removeItem(folder.at(name));  // best effort: the failure is recorded
  return ok;
}

bool VLFileManagerAsyncInflate::inflateResourceFork(const Folder& folder, const std::string& name) {
  // The fork store takes a resource fork whole, so it is gathered first, within the limit
  // of one atom.
  Bytes fork;
  for (;;) {
    if (isCancelled()) return false;
    auto atom = reader_.next();
    if (!atom) return false;
    if (atom->atomKind() == is::kBlok) {
      const Value& object = atom->atomRepresentedObject();
      // Tested before the block is added, so the gathered fork never passes the limit. No error is
      // recorded here; the caller raises a stream fault.
      if (!object.isData() || fork.size() + object.dataValue().size() > is::kMaxAtomLength) return false;
      fork.insert(fork.end(), object.dataValue().begin(), object.dataValue().end());
      processedFileSize_ += object.dataValue().size();
      updateProgress();
    } else if (atom->atomKind() == is::kCrsr) {
      break;
    } else if (!reader_.skip(*atom)) {
      return false;
    }
    holdWhilePaused();
  }
  // Done once, after the closing atom, so a fork that breaks off is never stored in part.
  auto stored = fm_->store().setResourceForkValue(macfs::Item::atPath(folder.at(name)), fork, macfs::LinkMode::Link);
  if (!stored) {
    recordError(Error::errorWithOSStatusCode(stored.error()));
    return false;
  }
  return true;
}

// Makes the folder and then its items until the kTnoc atom. Each entry opens with kItem and ends
// with kMeti; the loop leaves by break and not by return, because the package count must be
// lowered again after a failure too.
bool VLFileManagerAsyncInflate::inflateFolder(const Folder& folder, Build& build, bool isPackage) {
  macfs::Store& store = fm_->store();
  const std::string& name = build.buildName;
  auto made = store.createDirectory(folder.at(name), kNewFolderMode);
  if (!made) {
    recordError(Error::errorWithPOSIXErrCode(made.error()));
    return false;
  }
  // Held through the parent's held folder, so the items inside are reached by this folder's own
  // descriptor and not by looking up its path again.
  auto held = store.holdFolderEntry(folder.held, name);
  if (!held) {
    recordError(Error::errorWithPOSIXErrCode(held.error()));
    return false;
  }
  if (auto identity = (*held)->identity()) build.made(identity->inode);
  const Folder inside{**held, macfs::joinPath(folder.path, name)};
  if (isPackage) ++nestedPackageCount_;
  bool ok = false;
  for (;;) {
    if (isCancelled()) break;
    auto atom = reader_.next();
    if (!atom) break;
    if (atom->atomKind() == is::kItem) {
      bool emptyEntry = false;
      if (!inflateToPath(inside, &emptyEntry)) break;
      bool ended = emptyEntry;
      // An empty entry has already used up its kMeti in inflateToPath. After a real item, other
      // atoms are skipped until kMeti comes; if the stream ends first, `ended` stays false and the
      // folder fails.
      while (!ended) {
        auto after = reader_.next();
        if (!after) break;
        ended = after->atomKind() == is::kMeti;
        if (!ended && !reader_.skip(*after)) break;
      }
      if (!ended) break;
    } else if (atom->atomKind() == is::kTnoc) {
      ok = true;
      break;
    } else if (!reader_.skip(*atom)) {
      break;
    }
  }
  if (isPackage) --nestedPackageCount_;
  return ok;
}

// ---- The task ----

VLFileManagerSaveItemDiscreteTask::VLFileManagerSaveItemDiscreteTask(
    std::weak_ptr<VLFileManager> fileManager, std::shared_ptr<VLFileManagerAsyncInflate> operation)
    : VLFileManagerDiscreteTask(std::move(fileManager), std::move(operation)) {}

VLFileManagerAsyncInflate& VLFileManagerSaveItemDiscreteTask::inflation() const {
  return static_cast<VLFileManagerAsyncInflate&>(operation());
}

// Zero sizes and counts are taken as not given, and the options can only be switched on. The seed
// name and the collection mode are set here alone, not by probes, because main() reads them
// without a lock.
void VLFileManagerSaveItemDiscreteTask::setInitialArguments(const tasks::DiscreteTaskArguments& a) {
  auto& op = inflation();
  if (a.taskItemSize()) op.setTotalFileSize(a.taskItemSize());
  if (a.taskItemCount()) op.setTotalItemCount(a.taskItemCount());
  if (a.taskShouldReplaceDestination()) op.replaceItemAtDestination = true;
  if (a.taskShouldRenameDestination()) op.renameItemAtDestination = true;
  if (a.taskShouldAssertOwnership()) op.assertOwnership = true;
  if (a.taskShouldHideDestinationExtension()) op.hideExtensionAtDestination = true;
  op.seedName = a.taskUseDestinationName();
  op.itemCollectionMode = a.taskCreatedItemCollectionMode();
}

std::optional<Value> VLFileManagerSaveItemDiscreteTask::probeWithArguments(const tasks::DiscreteTaskArguments& a) {
  auto& op = inflation();
  tasks::DiscreteTaskArguments reply;
  // Once the task no longer runs, a probe gets one last reply with the created items, if there are
  // any, and after that nothing.
  if (status() != kRunning) {
    auto created = op.createdItems();
    std::optional<Value> answer;
    if (created && !didDeliverCreatedItems_) {
      reply.setTaskCreatedItems(created);
      reply.setTaskProgress(100.0);
      reply.setTaskProcessedCount(op.processedItemCount());
      reply.setTaskProcessedSize(op.processedFileSize());
      reply.setTaskProcessedDisplayCount(op.processedDisplayItemCount());
      reply.setTaskStatus(status());
      reply.setTaskError(lastError());
      didDeliverCreatedItems_ = true;
      answer = reply.value();
    }
    if (operationFinished()) setLastError(op.lastError());
    return answer;
  }
  std::shared_ptr<const Bytes> data;  // the client's piece, written without a copy of it
  if (a.taskShouldAbort()) {
    cancel();
  } else {
    // Unpausing wins when both are asked for, and data unpauses as well, since a paused reader
    // would not drain the buffer it goes into.
    if (a.taskShouldPause()) op.setPaused(true);
    if (a.taskShouldUnPause()) op.setPaused(false);
    if (a.taskShouldReplaceDestination()) op.replaceItemAtDestination = true;
    if (a.taskShouldRenameDestination()) op.renameItemAtDestination = true;
    if (a.taskShouldAssertOwnership()) op.assertOwnership = true;
    if (a.taskShouldHideDestinationExtension()) op.hideExtensionAtDestination = true;
    data = a.taskSharedData();
    if (data) op.setPaused(false);
    if (a.taskItemSize()) op.setTotalFileSize(a.taskItemSize());
    if (a.taskItemCount()) op.setTotalItemCount(a.taskItemCount());
    // Left alone when this probe brings data: that data is written only further down, so the
    // stream would still look empty here and be closed too early.
    if (a.taskItemCount() && (!data || data->empty())) op.endInputIfComplete();
  }
  if (status() == kRunning) {
    // The work's end, not the stream's: the stream's input may end while the last item is
    // still being finished.
    if (operationFinished()) {
      // The error is taken over before the status changes, so the reply below carries both. Data
      // sent with this probe is not written any more.
      adoptOperationError();
      changeStatus(kFinished);
    } else if (data && !data->empty()) {
      op.stream().writeData(*data);
    }
  }
  // Read again here, because the abort or the finish above may have changed it.
  const int32_t now = status();
  reply.setTaskStatus(now);
  reply.setTaskError(lastError());
  reply.setTaskProgress(now == kFinished || now == kFailed ? 100.0 : op.percentComplete());
  reply.setTaskProcessedCount(op.processedItemCount());
  reply.setTaskProcessedSize(op.processedFileSize());
  reply.setTaskProcessedDisplayCount(op.processedDisplayItemCount());
  // Tells the client how much it may send with its next probe; 0 when the buffer gives no figure.
  reply.setTaskAvailableDataSize(uint32_t(op.stream().availableWriteDataSize().value_or(0)));
  return reply.value();
}

namespace ha::tasks {

// Gives no task without a file manager, a destination path or a buffer. Task and operation refer
// to the file manager weakly, so a task that has not started does not keep it alive; main()
// cancels if it is gone by then.
std::shared_ptr<VLFileManagerDiscreteTask> makeSaveTask(const std::shared_ptr<VLFileManager>& fm,
                                                        const DiscreteTaskRequest& request) {
  if (!fm || !request.path) return nullptr;
  auto fifo = VLBFIFOBuffer::initWithBufferSize(kItemStreamBufferSize);
  if (!fifo) return nullptr;
  auto operation = std::make_shared<VLFileManagerAsyncInflate>(fm, *request.path, std::move(fifo));
  return std::make_shared<VLFileManagerSaveItemDiscreteTask>(fm, std::move(operation));
}

}  // namespace ha::tasks
