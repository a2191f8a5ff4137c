// The streamed copy and the hash verification: two managers' discrete tasks driven from
// the calling thread.
#include "filemanager/copy/streamed_copy.h"

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/tasks/aggregate_task.h"
#include "filemanager/tasks/discrete_task_arguments.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"

namespace ha::copy {
namespace {

using Clock = std::chrono::steady_clock;
using tasks::DiscreteTaskArguments;
using TaskNumber = int64_t;

constexpr auto kStreamRound = std::chrono::milliseconds(10);
constexpr auto kStreamPausePoll = std::chrono::milliseconds(500);
constexpr uint32_t kHashBufferSize = 0x80000;

double streamSecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The task commands of one manager as a client sends them: each call leaves its code as
// this side's last error, as the command would.
class ManagerTasks {
 public:
  explicit ManagerTasks(VLFileManager& fm) : fm_(fm) {}

  std::optional<TaskNumber> begin(std::string_view kind, const std::string& folder,
                                  std::optional<std::vector<std::string>> items,
                                  const DiscreteTaskArguments& arguments) {
    const Value initial = arguments.value();
    auto begun = fm_.taskDispatcher()->beginTask(fm_.shared_from_this(), kind,
                                                 tasks::DiscreteTaskRequest{folder, std::move(items)}, &initial);
    lastError_ = begun.leaves.value();
    return begun.value;
  }
  std::optional<DiscreteTaskArguments> probe(TaskNumber number, const DiscreteTaskArguments& arguments) {
    auto answer = fm_.taskDispatcher()->probeTask(number, arguments);
    if (!answer) {
      lastError_ = kParamErr;
      return std::nullopt;
    }
    lastError_ = answer->leaves.value();
    if (!answer->value || !answer->value->isDictionary()) return std::nullopt;
    return DiscreteTaskArguments(answer->value->dictionaryValue());
  }
  void end(std::optional<TaskNumber>& number) {
    if (!number) return;
    if (auto answer = fm_.taskDispatcher()->endTask(*number)) lastError_ = answer->leaves.value();
    number.reset();
  }
  // The last call's code as the copy's status.
  CopyStatus lastError() const { return CopyStatus::failed(lastError_); }
  // The same where a call that answered nothing must end the copy: -27 without a code.
  CopyStatus lastErrorOrStopped() const {
    return CopyStatus::failed(lastError_ != 0 ? lastError_ : kTransferStoppedErr);
  }

 private:
  VLFileManager& fm_;
  int32_t lastError_ = 0;
};

// Counters of a complete transfer.
void countTransfer(CopyParams& p, uint64_t size, uint32_t count, double transferSeconds, double preflightSeconds) {
  p.figures.bytesRead += size;
  p.figures.bytesWritten += size;
  if (p.options.timeReads) p.figures.readTime += transferSeconds / 2;
  if (p.options.timeWrites) p.figures.writeTime += transferSeconds / 2;
  p.figures.itemsCopied += int32_t(count);
  p.figures.copyTime += transferSeconds;
  p.figures.overheadTime += preflightSeconds;
  if (p.figures.copyTime > 0.005) {
    p.figures.bytesCopied = uint64_t(double(size) / p.figures.copyTime);
  } else {
    p.figures.bytesCopied = 0;
    p.figures.copyTime = 0;
  }
}

// A task begun on one side, ended whatever way the work goes (also when it throws).
struct OpenTask {
  ManagerTasks& side;
  std::optional<TaskNumber> number;
  ~OpenTask() { side.end(number); }
};

// The two sides' tasks of one streamed copy.
struct TransferTasks {
  TransferTasks(VLFileManager& from, VLFileManager& to) : source(from), destination(to) {}
  ManagerTasks source, destination;
  OpenTask load{source, std::nullopt}, save{destination, std::nullopt};
};

// Where the transfer stands after the load task's preflight.
struct Preflight {
  CopyStatus result;
  uint32_t count = 0;
  uint64_t size = 0;
};

Preflight runPreflight(CopyParams& p, TransferTasks& t) {
  for (;;) {
    if (CopyStatus answer = VLStreamedCopyTestUserFeedback(p, 0, std::nullopt); !answer.ok()) return {answer};
    auto reply = t.source.probe(*t.load.number, {});
    if (!reply) return {t.source.lastErrorOrStopped()};
    if (reply->taskPreflightComplete()) return {{}, reply->taskItemCount(), reply->taskItemSize()};
    std::this_thread::sleep_for(kStreamRound);
  }
}

// The transfer loop: pieces from the load task's replies into the save task's probes.
struct Transfer {
  CopyStatus result;
  bool complete = false;
  uint32_t count = 0;
  uint64_t size = 0;
};

Transfer runTransfer(CopyParams& p, TransferTasks& t, const Preflight& preflight) {
  DiscreteTaskArguments release;
  release.setTaskShouldUnPause(true);
  // Once the load is complete, the save is told what the stream held: an item gone from
  // the source since the preflight counted it would keep the save waiting for it for good.
  DiscreteTaskArguments streamed;
  Transfer out;
  uint32_t loadedCount = preflight.count;
  uint64_t loaded = 0, reported = 0;
  for (;;) {
    if (CopyStatus answer = VLStreamedCopyTestUserFeedback(p, loaded - reported, t.load.number); !answer.ok()) {
      out.result = std::move(answer);
      return out;
    }
    reported = loaded;
    bool moved = false;
    std::optional<DiscreteTaskArguments> piece;
    if (t.load.number) {
      piece = t.source.probe(*t.load.number, release);
      if (piece) {
        loaded = piece->taskProcessedSize();
        loadedCount = piece->taskProcessedCount();
        const auto data = piece->taskSharedData();
        moved = data && !data->empty();
      } else if (CopyStatus failed = t.source.lastError(); !failed.ok()) {
        out.result = std::move(failed);
        return out;
      } else {
        streamed.setTaskItemCount(loadedCount);
        streamed.setTaskItemSize(loaded);
        t.source.end(t.load.number);
      }
    }
    // A reply tells how far the save is; none that it has ended, well or not.
    if (!t.destination.probe(*t.save.number, piece ? *piece : streamed)) {
      out.result = t.destination.lastError();
      if (out.result.ok()) {
        out.complete = true;
        out.count = loadedCount;
        out.size = loaded;
      }
      t.destination.end(t.save.number);
      return out;
    }
    // A round that moved data goes on at once: a fixed wait would cap the transfer at one
    // buffer of the load task per round.
    if (!moved) std::this_thread::sleep_for(kStreamRound);
  }
}

// One side of a verification.
struct Aggregate {
  explicit Aggregate(ManagerTasks& side) : task{side, std::nullopt} {}
  OpenTask task;
  bool finished = false;
  std::optional<Bytes> hash;
  uint32_t count = 0;
  uint64_t size = 0;
};

// Probes an unfinished side once: done while all is well, else the error that ends the
// comparison.
CopyStatus pollAggregate(ManagerTasks& side, Aggregate& a) {
  if (a.finished) return {};
  auto reply = side.probe(*a.task.number, {});
  if (!reply) return side.lastErrorOrStopped();
  if (reply->taskStatus() == VLFileManagerDiscreteTask::kFinished) {
    a.finished = true;
    a.hash = reply->taskHashValue();
    a.count = reply->taskItemCount();
    a.size = reply->taskItemSize();
  } else if (reply->taskStatus() == VLFileManagerDiscreteTask::kFailed) {
    const auto error = reply->taskError();
    return CopyStatus::failed(error && error->code() != 0 ? int32_t(error->code()) : kTransferStoppedErr);
  }
  return {};
}

bool sidesAgree(const Aggregate& s, const Aggregate& d) {
  if (s.count != d.count || s.size != d.size) return false;
  if (s.hash || d.hash) return s.hash && d.hash && *s.hash == *d.hash;
  return s.count != 0;
}

}  // namespace

std::pair<std::string, std::string> folderAndNameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

CopyStatus VLStreamedCopyTestUserFeedback(CopyParams& p, uint64_t bytes, std::optional<int64_t> sourceTask) {
  if (!p.options.uiDelegate) return {};
  VLCopyProgressDelegate& d = *p.options.uiDelegate;
  if (!d.completedBlockCopy(bytes)) return {};
  if (d.abortFileCopy()) return CopyStatus::failed(kUserCanceledErr);
  if (d.skipFileCopy()) return CopyStatus::failed(kSkippedByUser);
  if (!d.pauseFileCopy()) return {};
  if (sourceTask && p.options.sourceManager) {
    DiscreteTaskArguments hold;
    hold.setTaskShouldPause(true);
    ManagerTasks(*p.options.sourceManager).probe(*sourceTask, hold);
  }
  while (d.pauseFileCopy()) {
    std::this_thread::sleep_for(kStreamPausePoll);
    if (d.abortFileCopy()) return CopyStatus::failed(kUserCanceledErr);
  }
  return {};
}

CopyStatus VLStreamedCopyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                      const std::string& name, CopyParams& p) {
  if (!p.options.sourceManager || !p.options.destinationManager) return CopyStatus::failed(kParamErr);
  const auto start = Clock::now();
  p.figures.itemsCopied = 0;
  p.figures.overheadTime = 0;
  p.figures.copyTime = 0;
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;
  const auto [sourceFolder, sourceName] = folderAndNameOf(source);

  // Two managers of one kind would copy between themselves with a copy task, which no
  // manager of this agent offers: its begin answers nothing and leaves the last error.
  if (src.isEquivalentTo(dst)) return ManagerTasks(src).lastErrorOrStopped();

  TransferTasks t(src, dst);
  t.load.number = t.source.begin("load", sourceFolder, std::vector<std::string>{sourceName}, {});
  if (!t.load.number) return t.source.lastErrorOrStopped();
  const Preflight preflight = runPreflight(p, t);
  if (!preflight.result.ok()) return preflight.result;
  const double preflightSeconds = streamSecondsSince(start);

  DiscreteTaskArguments destination;
  destination.setTaskShouldRenameDestination(false);
  destination.setTaskShouldReplaceDestination(false);
  destination.setTaskItemCount(preflight.count);
  destination.setTaskItemSize(preflight.size);
  destination.setTaskCreatedItemCollectionMode(0);
  destination.setTaskUseDestinationName(name);
  t.save.number = t.destination.begin("save", destinationFolder, std::nullopt, destination);
  if (!t.save.number) return t.destination.lastErrorOrStopped();

  const Transfer transfer = runTransfer(p, t, preflight);
  t.source.end(t.load.number);
  t.destination.end(t.save.number);
  if (!transfer.complete) return !transfer.result.ok() ? transfer.result : CopyStatus::failed(kTransferStoppedErr);

  countTransfer(p, transfer.size, transfer.count, streamSecondsSince(start) - preflightSeconds, preflightSeconds);
  // Verified after counting, so that verified totals asked for replace the copy's own.
  return p.options.verifyCopy ? VLStreamedVerifyItemTopLevel(source, destinationFolder, name, p) : CopyStatus();
}

CopyStatus VLStreamedVerifyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                        const std::string& name, CopyParams& p) {
  if (!p.options.sourceManager || !p.options.destinationManager) return CopyStatus::failed(kParamErr);
  DiscreteTaskArguments arguments;
  arguments.setTaskShouldCalculateHash(true);
  arguments.setTaskBufferSize(kHashBufferSize);
  arguments.setTaskShouldIgnoreAliasFiles(p.options.ignoreAliasFiles != 0);
  arguments.setTaskShouldIgnoreResourceForks(p.options.ignoreResourceForks != 0);

  ManagerTasks sourceSide(*p.options.sourceManager), destinationSide(*p.options.destinationManager);
  const auto [sourceFolder, sourceName] = folderAndNameOf(source);
  Aggregate s(sourceSide), d(destinationSide);
  s.task.number = sourceSide.begin(tasks::kAggregateTaskKind, sourceFolder, std::vector<std::string>{sourceName},
                                   arguments);
  if (!s.task.number) return sourceSide.lastErrorOrStopped();
  d.task.number =
      destinationSide.begin(tasks::kAggregateTaskKind, destinationFolder, std::vector<std::string>{name}, arguments);
  if (!d.task.number) return destinationSide.lastErrorOrStopped();

  CopyStatus result;
  for (;;) {
    result = pollAggregate(sourceSide, s);
    if (result.ok()) result = pollAggregate(destinationSide, d);
    if (!result.ok() || (s.finished && d.finished)) break;
    std::this_thread::sleep_for(kStreamRound);
    if (!(result = VLStreamedCopyTestUserFeedback(p, 0, std::nullopt)).ok()) break;
  }
  if (result.ok() && !sidesAgree(s, d)) result = CopyStatus::failed(kVerifyMismatchErr);
  if (result.ok() && p.options.reportVerifiedTotals) {
    p.figures.bytesRead = p.figures.bytesWritten = p.figures.bytesCopied = s.size;
    p.figures.itemsCopied = int32_t(s.count);
  }
  destinationSide.end(d.task.number);
  // Only an agreement may still be turned into an abort or skip: a difference stays one.
  if (result.ok()) result = VLStreamedCopyTestUserFeedback(p, s.size, std::nullopt);
  sourceSide.end(s.task.number);
  return result;
}

}  // namespace ha::copy
