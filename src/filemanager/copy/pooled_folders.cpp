#include "filemanager/copy/pooled_folders.h"

#include <optional>
#include <thread>
#include <vector>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "filemanager/copy/folder_task_pool.h"
#include "filemanager/copy/tree_copy_parts.h"
#include "filemanager/core/copy_buffers.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::copy {
namespace {

using namespace tree;

// This process's own store, which any thread may use; another agent or a streamed back end
// keeps its own order of requests.
bool isOwnLocalStore(VLFileManager& m) {
  return !m.isHalvoAgentCompatible() && !m.requiresStreamedFileIO() &&
         dynamic_cast<const macfs::LinuxStore*>(&m.store()) != nullptr;
}

CopyParams childRecord(const CopyParams& p) {
  CopyParams c = p;
  c.figures = {};
  // A list of the caller's that is no array is shared as it is; an array gets one of its own.
  if (p.figures.metadataErrors && p.figures.metadataErrors->isArray())
    c.figures.metadataErrors = std::make_shared<Value>(Value::array());
  else
    c.figures.metadataErrors = p.figures.metadataErrors;
  c.found.aliasPaths.reset();
  c.progress.bytesSinceReport = 0;
  c.at.noteBatch = nullptr;
  return c;
}

void appendArray(std::shared_ptr<Value>& to, const std::shared_ptr<Value>& from) {
  if (!from || !from->isArray() || from->arrayValue().empty()) return;
  if (!to || !to->isArray()) to = std::make_shared<Value>(Value::array());
  for (const Value& v : from->arrayValue()) to->arrayValue().push_back(v);
}

// What a child found for the rest of the copy, taken by its folder's record.
void takeFindings(CopyParams& p, const CopyParams& c) {
  appendArray(p.found.aliasPaths, c.found.aliasPaths);
  p.found.linkingDisabled |= c.found.linkingDisabled;
  p.progress.bytesSinceReport += c.progress.bytesSinceReport;  // reported by the folder's next check
  if (!p.found.runsAsRoot) p.found.runsAsRoot = c.found.runsAsRoot;
}

// A task on another thread than its folder's gets a pair of buffers and a token of its own
// for its run; one on the folder's thread uses the folder's, idle while it waits.
class OwnBuffers {
 public:
  explicit OwnBuffers(CopyParams& c) : pool_(sourceOf(c).copyBuffers()) {
    first_ = pool_.allocate(int64_t(c.options.bufferSize));
    second_ = pool_.allocate(int64_t(c.options.bufferSize));
    c.buffers.first = first_;
    c.buffers.second = second_;
    c.options.copyToken = std::make_shared<Value>();  // an identity of its own: no fork copy of another waits on it
  }
  ~OwnBuffers() {
    pool_.release(first_);
    pool_.release(second_);
  }
  OwnBuffers(const OwnBuffers&) = delete;
  OwnBuffers& operator=(const OwnBuffers&) = delete;
  bool lent() const { return first_ && second_; }

 private:
  CopyBuffers& pool_;
  uint8_t* first_;
  uint8_t* second_;
};

}  // namespace

bool FolderTasks::claimFirst(const CopyParams& record) {
  const CopyParams* none = nullptr;
  return first_.compare_exchange_strong(none, &record, std::memory_order_acq_rel) || holdsFirst(record);
}

void FolderTasks::handOn(const CopyParams& from, const CopyParams& to) {
  const CopyParams* held = &from;
  first_.compare_exchange_strong(held, &to, std::memory_order_acq_rel);
}

FolderTaskPool* folderPoolFor(const CopyParams& p, bool tokenOfItsOwn, bool hashVerification,
                              const std::string& destinationFolder) {
  if (!tokenOfItsOwn || p.options.destinationWriteLock || hashVerification || p.options.verifyCopy ||
      p.found.verifyEachFile || p.options.verifyByHash || p.options.destinationIsDropBox ||
      p.options.synchronousWrites || p.options.uiDelegate || p.options.bufferSize == 0 ||
      !isOwnLocalStore(*p.options.sourceManager) || !isOwnLocalStore(*p.options.destinationManager))
    return nullptr;
  const auto volume = p.options.destinationManager->store().volumeStatus(destinationFolder);
  if (!volume || volume->fsTypeName == "btrfs") return nullptr;
  return volume->fsTypeName == "xfs" ? &FolderTaskPool::withinProcessors() : &FolderTaskPool::shared();
}

CopyOutcome<CopyFigures> copyFoldersOnPool(size_t count, CopyParams& p,
                                           const std::function<CopyStatus(size_t, CopyParams&)>& copyOne) {
  FolderTasks& tasks = *p.folderTasks;
  // Each child made on its own: copies of one child would share its error list.
  std::vector<CopyParams> children;
  children.reserve(count);
  for (size_t i = 0; i < count; ++i) children.push_back(childRecord(p));
  // Each child's failure, written by its task only; read once the group has ended.
  std::vector<CopyStatus> failures(count);
  const std::thread::id folderThread = std::this_thread::get_id();
  {
    FolderTaskPool::Group group(tasks.pool());
    for (size_t i = 0; i < count; ++i)
      group.add([&, i] {
        CopyParams& child = children[i];
        if (tasks.stopped()) return;
        CopyStatus result = exceptionsLogged("main", [&] {
          std::optional<OwnBuffers> buffers;
          if (std::this_thread::get_id() != folderThread) buffers.emplace(child);
          return buffers && !buffers->lent() ? CopyStatus::failed(kMemFullErr) : copyOne(i, child);
        });
        // The buffers went back to the pool: the child's record must not keep them.
        child.buffers = {};
        if (result.ok()) return;
        failures[i] = std::move(result);
        (void)tasks.claimFirst(child);  // a later failure is not the copy's: it goes unreported
      });
    group.wait();
  }
  CopyOutcome<CopyFigures> added{CopyFigures{}, stopOf(p)};
  if (p.figures.metadataErrors && p.figures.metadataErrors->isArray())
    added.value.metadataErrors = std::make_shared<Value>(Value::array());
  for (size_t i = 0; i < count; ++i) {
    const CopyParams& child = children[i];
    added.value.add(child.figures);
    takeFindings(p, child);
    if (!tasks.holdsFirst(child)) continue;
    tasks.handOn(child, p);
    added.status = std::move(failures[i]);
  }
  return added;
}

}  // namespace ha::copy

// The pool adds up its children's figures, and the folder adds the sum to its own.
void CopyFigures::add(const CopyFigures& part) {
  itemsCopied += part.itemsCopied;
  bytesRead += part.bytesRead;
  bytesWritten += part.bytesWritten;
  bytesCopied += part.bytesCopied;
  readTime += part.readTime;
  writeTime += part.writeTime;
  copyTime += part.copyTime;
  overheadTime += part.overheadTime;
  totalDataSize += part.totalDataSize;
  if (GU_CompareUTCDateTime(&part.latestDate, &latestDate) > 0) latestDate = part.latestDate;
  // A part that shares this list (a child's made without a list of its own) is in it already.
  if (part.metadataErrors != metadataErrors) ha::copy::appendArray(metadataErrors, part.metadataErrors);
}
