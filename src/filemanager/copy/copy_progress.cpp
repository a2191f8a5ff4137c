// The progress checkpoint of every copy function (fork_copy.h).
#include <chrono>
#include <mutex>
#include <thread>

#include "base/general_utilities.h"
#include "base/threaded_command_pool.h"
#include "base/threaded_command_record.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/core/progress_delegate.h"

namespace ha::copy {
namespace {

constexpr uint32_t kReportTicks = 20;
constexpr auto kPausePoll = std::chrono::milliseconds(500);

std::mutex tickMutex;
std::function<uint32_t()>& tickSource() {
  static auto* f = new std::function<uint32_t()>;
  return *f;
}

// The client's abort or skip; done to go on.
CopyStatus reportToCommand(CopyParams& p) {
  const std::shared_ptr<CopyState> state = p.options.commandPool->copyState(CommandID(p.options.commandID));
  if (!state) return {};  // disposed of: nobody follows the copy any more
  // The count holds the running total until the client takes it, in one step with this.
  state->dataCopied.add(p.progress.bytesSinceReport);
  if (state->abort.isOn()) return CopyStatus::failed(kUserCanceledErr);
  if (state->skip.isOn()) return CopyStatus::failed(kSkippedByUser);
  while (state->pause.isOn()) {
    std::this_thread::sleep_for(kPausePoll);
    if (state->abort.isOn()) return CopyStatus::failed(kUserCanceledErr);
  }
  return {};
}

// The delegate's abort or skip; done to go on.
CopyStatus reportToDelegate(CopyParams& p) {
  VLCopyProgressDelegate& d = *p.options.uiDelegate;
  if (!d.completedBlockCopy(p.progress.bytesSinceReport)) return {};
  if (d.abortFileCopy()) return CopyStatus::failed(kUserCanceledErr);
  if (d.skipFileCopy()) return CopyStatus::failed(kSkippedByUser);
  while (d.pauseFileCopy()) {
    std::this_thread::sleep_for(kPausePoll);
    if (d.abortFileCopy()) return CopyStatus::failed(kUserCanceledErr);
  }
  return {};
}

}  // namespace

void setCopyTickSource(std::function<uint32_t()> ticks) {
  std::lock_guard lock(tickMutex);
  tickSource() = std::move(ticks);
}

uint32_t copyTicks() {
  std::function<uint32_t()> f;
  {
    std::lock_guard lock(tickMutex);
    f = tickSource();
  }
  return f ? f() : GU_TickCount();
}

CopyStatus progressCheckpoint(CopyParams& p, uint64_t bytes, bool lastBlockOfFork) {
  const bool toCommand = p.options.commandID != 0 && p.options.commandPool;
  if (!toCommand && !p.options.uiDelegate) return {};
  p.progress.bytesSinceReport += bytes;
  const uint32_t now = copyTicks();
  if (!(now - p.progress.lastReportTicks > kReportTicks) && !(lastBlockOfFork && p.options.verifyByHash)) return {};
  CopyStatus request = toCommand ? reportToCommand(p) : reportToDelegate(p);
  p.progress.lastReportTicks = copyTicks();
  p.progress.bytesSinceReport = 0;
  return request;
}

}  // namespace ha::copy
