/*
 * Runs a copy named by references or by paths, on the calling thread or as a threaded command.
 * Both synchronous forms meet in runCopy, which completes the managers, chooses the engine and
 * lends the buffers the record lacks. The asynchronous forms run those same synchronous functions
 * in a worker that has its own copy of the record, then publish the results as command properties.
 * The record is input and output at once: options and buffers go in, figures and failure come out,
 * so copies running at the same time each need their own.
 */
#include "filemanager/copy/copy_with_params.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "base/threaded_command_pool.h"
#include "filemanager/copy/streamed_copy.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/core/threaded_commands.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/references.h"

namespace ha::copy {
namespace {

// Fills the managers the record leaves open with this one.
void completeManagers(VLFileManager& fm, CopyParams& p) {
  // The manager must already be owned by a shared pointer. What is filled in here stays in the
  // record after the copy, unlike the lent buffers.
  if (!p.options.sourceManager) p.options.sourceManager = fm.shared_from_this();
  if (!p.options.destinationManager) p.options.destinationManager = fm.shared_from_this();
}

uint64_t bufferSizeFor(VLFileManager& fm, uint64_t asked) {
  const uint64_t size = asked == 0 ? fm.settings()->optimalCopyBufferSize() : asked;
  // The limit holds for the manager's own preference as well as for a size asked for, so a larger
  // request is cut without an error.
  return std::min<uint64_t>(size, VLFileManager::maximumCopyBufferSize());
}

bool bringsOwnBuffers(const CopyParams& p) { return p.options.bufferSize != 0 && p.buffers.first && p.buffers.second; }

// SingleBuffers takes the manager's two standing buffers, so these copies run one after another
// under its mutex. Pool allocates a pair for each copy and gives it back, so such copies need not
// wait for each other.
enum class BufferSource { SingleBuffers, Pool };

// The copy's end where the tree copy did not run (or another engine did): its status kept
// as the record's failure.
ops::Outcome<CopyFigures> endedWith(CopyParams& p, const CopyStatus& status) {
  p.failure = status.failure();
  return {p.figures, ops::LastError::code(status.code())};
}

// Steps 3 to 6 of both forms, with the paths known.
ops::Outcome<CopyFigures> runCopy(VLFileManager& fm, const std::string& source, const std::string& folder,
                                  const std::string& name, CopyParams& p, BufferSource buffers) {
  const std::shared_ptr<VLCopyProgressDelegate> delegate = p.options.uiDelegate;  // held for the copy
  // Has to come first: the test below dereferences both managers.
  completeManagers(fm, p);
  if (p.options.sourceManager->requiresStreamedFileIO() || p.options.destinationManager->requiresStreamedFileIO())
    // Through both managers' tasks, no buffers.
    return endedWith(p, VLStreamedCopyItemTopLevel(source, folder, name, p));
  // A record with its own size and both buffers is used as it stands: no size limit, no mutex,
  // nothing lent.
  if (bringsOwnBuffers(p)) return VLCopyItemTopLevel(source, folder, name, p);

  // Written back to the record because the engine takes its block length from there, and the
  // buffers below are requested with the same size.
  p.options.bufferSize = bufferSizeFor(fm, p.options.bufferSize);
  CopyBuffers& pool = fm.copyBuffers();
  if (buffers == BufferSource::SingleBuffers) {
    // Held for the whole copy, not just while the buffers are fetched, since the next copy of this
    // kind will use the same memory.
    std::lock_guard token(fm.itemCopyMutex());
    // Noted before anything is filled in, so that only lent pointers are cleared afterwards and a
    // caller's own buffer stays in the record.
    const bool ownFirst = !p.buffers.first, ownSecond = !p.buffers.second;
    if (ownFirst) p.buffers.first = pool.single(uint32_t(p.options.bufferSize));
    if (ownSecond) p.buffers.second = pool.alternate(uint32_t(p.options.bufferSize));
    auto result = p.buffers.first && p.buffers.second ? VLCopyItemTopLevel(source, folder, name, p)
                                                      : endedWith(p, CopyStatus::failed(kMemFullErr));
    if (ownFirst) p.buffers.first = nullptr;
    if (ownSecond) p.buffers.second = nullptr;
    return result;
  }
  // A null local means either that the caller brought this buffer or that the allocation failed,
  // so the test before the copy looks at the record instead. If the first allocation succeeds and
  // the second fails, the copy ends with the memory error and the first buffer is still released
  // below.
  uint8_t* first = p.buffers.first ? nullptr : pool.allocate(int64_t(p.options.bufferSize));
  uint8_t* second = p.buffers.second ? nullptr : pool.allocate(int64_t(p.options.bufferSize));
  if (first) p.buffers.first = first;
  if (second) p.buffers.second = second;
  auto result = p.buffers.first && p.buffers.second ? VLCopyItemTopLevel(source, folder, name, p)
                                                    : endedWith(p, CopyStatus::failed(kMemFullErr));
  if (first) {
    pool.release(first);
    p.buffers.first = nullptr;
  }
  if (second) {
    pool.release(second);
    p.buffers.second = nullptr;
  }
  return result;
}

// The three strings are filled only when the code is 0.
struct ReferencePaths {
  int32_t code = 0;
  std::string source, folder, name;
};
ReferencePaths pathsOf(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& source,
                       const macfs::ItemRef& folder, const HFSUniStr255& name) {
  if (source.isNull() || folder.isNull()) return {kParamErr, {}, {}, {}};
  auto sourcePath = ops::createNSPathFromFSRef(fm, store, source);
  if (!sourcePath.value) return {sourcePath.leaves.value(), {}, {}, {}};
  auto folderPath = ops::createNSPathFromFSRef(fm, store, folder);
  if (!folderPath.value) return {folderPath.leaves.value(), {}, {}, {}};
  auto text = GU_CreateStringFromHFSUniStr(name);
  if (!text) return {kParamErr, {}, {}, {}};
  return {0, *sourcePath.value, *folderPath.value, *text};
}

Value longLong(uint64_t v) { return Value::integer(int64_t(v), NumType::LongLong); }

// Step 4 of the worker: the record's figures as the command's properties.
Value publishFigures(VLFileManager& fm, CommandID id, int32_t result, const CopyParams& p) {
  Value cmpx = Value::dictionary();
  // Each figure goes out twice, as a property of the command and under a short key in the
  // dictionary. The property is set first because the value is moved away in the second step.
  auto publish = [&](std::string_view property, std::string_view key, Value v) {
    fm.threadedCommands().setProperty(property, id, v);
    cmpx.set(key, std::move(v));
  };
  publish("ECODE", "8", Value(result));
  publish("XPUT", "G", longLong(p.figures.bytesCopied));
  publish("XDUR", "H", Value(p.figures.copyTime));
  publish("MDUR", "J", Value(p.figures.overheadTime));
  publish("CF##", "I", Value(double(p.figures.itemsCopied)));
  publish("SXFR", "K", longLong(p.figures.bytesRead));
  publish("DXFR", "L", longLong(p.figures.bytesWritten));
  publish("DXSIZ", "Z", longLong(p.figures.totalDataSize));
  if (auto date = GU_DateFromUTCDateTime(p.figures.latestDate)) publish("DXMOD", "X", Value::date(*date));
  // These entries exist only for a failed copy, so a reader must expect them to be absent.
  if (result != 0) {
    publish("SERR", "Q", Value::boolean(p.failure.source));
    publish("DERR", "R", Value::boolean(p.failure.destination));
    if (p.failure.path && !p.failure.path->isNull()) publish("EPTH", "S", *p.failure.path);
  }
  // The metadata errors get no property here; they go into the dictionary and, in the worker, into
  // the command's outcome.
  if (p.figures.metadataErrors) cmpx.set("9", *p.figures.metadataErrors);
  return cmpx;
}

// One of the synchronous forms with the arguments it captured: the copy's code.
using SyncCopy = std::function<int32_t(VLFileManager&, CopyParams&)>;

// Both asynchronous forms: the worker's own record, its progress properties, the copy and
// the figures.
CommandID startCopyCommand(VLFileManager& fm, std::string_view commandName, const CopyParams& params, SyncCopy copy) {
  const double delay =
      params.options.useShortDelay ? fm.settings()->shortAsyncCompletionDelay : fm.settings()->longAsyncCompletionDelay;
  auto body = [params, copy = std::move(copy)](VLFileManager& m, CommandID id) {
    // The captured record is constant inside the closure, and the copy writes figures, buffers and
    // failure, so the worker needs one of its own.
    CopyParams p = params;
    p.options.commandPool = m.threadedCommands().pool();
    // The copy's own state, unrelated to any other command's: the client sees a count and
    // three requests from now on.
    if (auto state = p.options.commandPool->copyState(id)) {
      state->dataCopied.set(0);
      state->abort.set(false);
      state->skip.set(false);
      p.options.commandPool->setPaused(id, false);
      if (p.options.uiDelegate)
        state->setDelegate(std::move(p.options.uiDelegate));  // the wait forwards progress to it
    }
    // Cleared even when no state took it over. From here the progress checkpoint works through the
    // command's state, which it finds by the pool and the identifier together; with either one
    // missing it would report nothing.
    p.options.uiDelegate.reset();
    p.options.commandID = uint64_t(id);
    const int32_t result = copy(m, p);
    Value cmpx = publishFigures(m, id, result, p);
    // Set after the single properties, so a client that finds this dictionary finds them in place
    // too.
    m.threadedCommands().setProperty("CMPX", id, std::move(cmpx));
    p.options.commandPool.reset();
    return ThreadedCommands::Outcome{result, p.figures.metadataErrors ? *p.figures.metadataErrors : Value()};
  };
  return fm.threadedCommands().run(commandName, std::move(body), delay);
}

}  // namespace

ops::Outcome<int32_t> copyFSObject(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& source,
                                   const macfs::ItemRef& destinationFolder, const HFSUniStr255& name,
                                   CopyParams& params) {
  const ReferencePaths paths = pathsOf(fm, store, source, destinationFolder, name);
  if (paths.code != 0) return {paths.code, ops::LastError::code(paths.code)};
  // Tested on the converted text, because that is what names the new item inside the destination
  // folder.
  if (!macfs::isSingleName(paths.name)) return {kParamErr, ops::LastError::code(kParamErr)};
  const auto copied = runCopy(fm, paths.source, paths.folder, paths.name, params, BufferSource::SingleBuffers);
  return {copied.leaves.value(), copied.leaves};
}

std::shared_ptr<ClientCopyFolders> holdClientCopyFolders(macfs::Store& store, const std::string& source,
                                                         const std::string& destinationFolder) {
  auto destination = store.holdClientFolder(destinationFolder, macfs::ClientFolderOf::Path);
  // Only this error, on either folder, makes the function return null; other failures to hold a
  // folder are kept in the returned pair.
  if (destination.error() == kParamErr) return nullptr;
  // The source's folder is what the copy holds; a source that names no item in one ("/", "")
  // holds none, and the copy answers -50.
  auto sourceFolder = store.holdClientFolder(source, macfs::ClientFolderOf::ItsItem);
  if (sourceFolder.error() == kParamErr) return nullptr;
  // Placed after the test above, so this -50 is carried in the pair and does not turn the answer
  // into null.
  if (sourceFolder && !sourceFolder.value()) sourceFolder = macfs::Failure{kParamErr};
  return std::make_shared<ClientCopyFolders>(ClientCopyFolders{std::move(destination), std::move(sourceFolder)});
}

ops::Outcome<int32_t> copyObjectAtPath(VLFileManager& fm, macfs::Store&, const std::string& source,
                                       const std::string& destinationFolder, const std::string& name,
                                       CopyParams& params) {
  // The copy is made in the destination folder under this name: never anywhere else.
  if (!macfs::isSingleName(name)) return {kParamErr, ops::LastError::code(kParamErr)};
  const auto copied = runCopy(fm, source, destinationFolder, name, params, BufferSource::Pool);
  return {copied.leaves.value(), copied.leaves};
}

ops::Outcome<std::optional<CommandID>> asyncCopyFSObject(VLFileManager& fm, const macfs::ItemRef& source,
                                                         const macfs::ItemRef& destinationFolder,
                                                         const HFSUniStr255& name, const CopyParams& params) {
  // Null references are refused at once and no command starts; errors met later arrive as the
  // command's result.
  if (source.isNull() || destinationFolder.isNull()) return {std::nullopt, ops::LastError::code(kParamErr)};
  // The arguments are captured by value, since the worker may run after this call has returned.
  // The 0 returned beside the identifier says only that the command was started.
  return {startCopyCommand(fm, "copyFSObjectThreadedCommand:", params,
                           [source, destinationFolder, name](VLFileManager& m, CopyParams& p) {
                             return copyFSObject(m, m.store(), source, destinationFolder, name, p).value;
                           }),
          ops::LastError::code(0)};
}

std::optional<CommandID> asyncCopyObjectAtPath(VLFileManager& fm, const std::string& source,
                                               const std::string& destinationFolder, const std::string& name,
                                               CopyParams params) {
  // The record here is this function's own copy, so emptying it leaves the caller's untouched.
  // Without the exchange, the record captured by the worker's closure would hold the folders as
  // well, for as long as the closure exists.
  const HandedOnce folders(std::exchange(params.at.clientFolders, nullptr));
  return startCopyCommand(fm, "copyObjectAtPathThreadedCommand:", params,
                          [source, destinationFolder, name, folders](VLFileManager& m, CopyParams& p) {
                            // The worker's record takes the folders over and drops its hold when
                            // the body ends, after the figures are published.
                            p.at.clientFolders = folders.take();
                            return copyObjectAtPath(m, m.store(), source, destinationFolder, name, p).value;
                          });
}

}  // namespace ha::copy
