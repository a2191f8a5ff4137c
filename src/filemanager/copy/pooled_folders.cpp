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
  c.itemsCopied = 0;
  c.bytesRead = c.bytesWritten = c.bytesCopied = 0;
  c.readTime = c.writeTime = c.copyTime = 0;
  c.totalDataSize = 0;
  c.latestDate = {};
  if (p.metadataErrors && p.metadataErrors->isArray()) c.metadataErrors = std::make_shared<Value>(Value::array());
  c.aliasPaths.reset();
  c.errorPath.reset();
  c.sourceFailed = c.destinationFailed = 0;
  c.bytesSinceReport = 0;
  c.noteBatch = nullptr;
  return c;
}

void appendArray(std::shared_ptr<Value>& to, const std::shared_ptr<Value>& from) {
  if (!from || !from->isArray() || from->arrayValue().empty()) return;
  if (!to || !to->isArray()) to = std::make_shared<Value>(Value::array());
  for (const Value& v : from->arrayValue()) to->arrayValue().push_back(v);
}

void addFigures(CopyParams& p, const CopyParams& c) {
  p.itemsCopied += c.itemsCopied;
  p.bytesRead += c.bytesRead;
  p.bytesWritten += c.bytesWritten;
  p.bytesCopied += c.bytesCopied;
  p.readTime += c.readTime;
  p.writeTime += c.writeTime;
  p.copyTime += c.copyTime;
  p.totalDataSize += c.totalDataSize;
  if (GU_CompareUTCDateTime(&c.latestDate, &p.latestDate) > 0) p.latestDate = c.latestDate;
  if (c.metadataErrors != p.metadataErrors) appendArray(p.metadataErrors, c.metadataErrors);
  appendArray(p.aliasPaths, c.aliasPaths);
  p.linkingDisabled |= c.linkingDisabled;
  p.bytesSinceReport += c.bytesSinceReport;  // reported by the folder's next check
  if (!p.runsAsRoot) p.runsAsRoot = c.runsAsRoot;
}

// A task on another thread than its folder's gets a pair of buffers and a token of its own
// for its run; one on the folder's thread uses the folder's, idle while it waits.
class OwnBuffers {
 public:
  explicit OwnBuffers(CopyParams& c) : pool_(sourceOf(c).copyBuffers()) {
    first_ = pool_.allocate(int64_t(c.bufferSize));
    second_ = pool_.allocate(int64_t(c.bufferSize));
    c.copyBuffer = first_;
    c.altCopyBuffer = second_;
    c.copyToken = std::make_shared<Value>();  // an identity of its own: no fork copy of another waits on it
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

void FolderTasks::fail(int32_t code, const CopyParams& task) {
  std::lock_guard lock(mutex_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  code_ = code;
  errorPath_ = task.errorPath;
  sourceFailed_ = task.sourceFailed;
  destinationFailed_ = task.destinationFailed;
  stopped_.store(true, std::memory_order_release);
}

int32_t FolderTasks::stopCode() const {
  if (!stopped_.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(mutex_);
  return code_;
}

int32_t FolderTasks::takeFailure(CopyParams& p) const {
  std::lock_guard lock(mutex_);
  p.errorPath = errorPath_;
  p.sourceFailed = sourceFailed_;
  p.destinationFailed = destinationFailed_;
  return code_;
}

bool mayCopyFoldersOnPool(const CopyParams& p, bool tokenOfItsOwn, bool hashVerification,
                          const std::string& destinationFolder) {
  if (!tokenOfItsOwn || p.destinationWriteLock || hashVerification || p.verifyCopy || p.verifyEachFile ||
      p.verifyByHash || p.destinationIsDropBox || p.synchronousWrites || p.uiDelegate || p.bufferSize == 0 ||
      !isOwnLocalStore(*p.sourceManager) || !isOwnLocalStore(*p.destinationManager))
    return false;
  const auto volume = p.destinationManager->store().volumeStatus(destinationFolder);
  return volume && volume->fsTypeName != "btrfs";
}

int32_t copyFoldersOnPool(size_t count, CopyParams& p, const std::function<int32_t(size_t, CopyParams&)>& copyOne) {
  FolderTasks& tasks = *p.folderTasks;
  // Each child made on its own: copies of one child would share its error list.
  std::vector<CopyParams> children;
  children.reserve(count);
  for (size_t i = 0; i < count; ++i) children.push_back(childRecord(p));
  const std::thread::id folderThread = std::this_thread::get_id();
  {
    FolderTaskPool::Group group(FolderTaskPool::shared());
    for (size_t i = 0; i < count; ++i)
      group.add([&, i] {
        CopyParams& child = children[i];
        if (tasks.stopCode() != 0) return;
        const int32_t result = exceptionsLogged("main", [&] {
          std::optional<OwnBuffers> buffers;
          if (std::this_thread::get_id() != folderThread) buffers.emplace(child);
          return buffers && !buffers->lent() ? kMemFullErr : copyOne(i, child);
        });
        // The buffers went back to the pool: the child's record must not keep them.
        child.copyBuffer = child.altCopyBuffer = nullptr;
        if (result != 0) tasks.fail(result, child);
      });
    group.wait();
  }
  for (const CopyParams& child : children) addFigures(p, child);
  if (tasks.stopCode() != 0) return tasks.takeFailure(p);
  return 0;
}

}  // namespace ha::copy
