/*
 * Runs long file operations on a shared command pool, waits a limited time for them and reads
 * their outcome from the pool's records. A started body writes its code and result into its
 * record, while the starting call goes on into a wait made of one-second slices. Between slices
 * the wait passes copy progress to a delegate and turns its answers into abort, skip and pause
 * requests. A negative ID means success, a positive one anything else.
 */
#include "filemanager/core/threaded_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/console_log.h"
#include "base/served_session.h"
#include "base/threaded_command_pool.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/progress_delegate.h"

using namespace ha;
using Record = ThreadedCommandRecord;
using Clock = std::chrono::steady_clock;

namespace {

// Stands for a command that has not ended, and leaves a wait without an answer. A body must not
// return it as its own code, or its finished command would count as still running.
constexpr int32_t kCommandRunning = 10102;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

CommandID magnitude(CommandID id) { return id < 0 ? -id : id; }

// Seconds since 2001, as the delegate's reports are timed.
double nowSince2001() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

}  // namespace

double ThreadedCommands::clampedWait(double seconds) {
  // std::clamp would hand a NaN through, since comparisons with it are false. Infinity becomes
  // 3600, and a negative limit stays negative, down to -3600.
  if (std::isnan(seconds)) return kMaxWait;
  return std::clamp(seconds, -kMaxWait, kMaxWait);
}

std::shared_ptr<VLBThreadedCommandPool> ThreadedCommands::pool() {
  MutexLock lock(mutex_);
  if (!pool_) pool_ = std::make_shared<VLBThreadedCommandPool>();
  return pool_;
}

void ThreadedCommands::stop() {
  std::shared_ptr<VLBThreadedCommandPool> pool;
  {
    // Only the pointer is taken under the lock. A body still running may call pool(), for instance
    // through copyState, and would block on mutex_ if it were held while the pool stops.
    MutexLock lock(mutex_);
    pool = std::move(pool_);
  }
  if (pool) pool->stop();
}

CommandID ThreadedCommands::run(std::string_view commandName, Body body, double timeLimit) {
  auto pool = this->pool();
  // The command can outlast this call when the time limit passes first, so the task keeps its own
  // copy of the name.
  std::string name(commandName);
  CommandID id = pool->runCommand(
      [this, name, body = std::move(body)](CommandID id, VLBThreadedCommandPool& pool) {
        owner_.auditCommandLine("Spawned", name);
        Outcome outcome = body(owner_, id);
        pool.setProperty(Record::kErrorCode, id, Value(outcome.code));
        pool.setProperty(Record::kResult, id, std::move(outcome.result));
        owner_.auditCommandLine("Terminating", name);
      },
      Value::dictionary(), owner_.shared_from_this());  // the manager outlives its running commands
  return waitForCompletion(id, timeLimit);
}

int32_t ThreadedCommands::status(CommandID id) {
  AuditScope audit(owner_, "statusForCommand:", {AuditArg::plain(std::to_string(id))},
                   AuditScope::ExitLine::CommandAndResult);
  int32_t status = kCommandRunning;
  auto pool = this->pool();
  if (auto code = pool->propertyOnceEnded(Record::kErrorCode, id)) status = code->intValue();
  audit.setResult(AuditArg::plain(std::to_string(status)));
  return status;
}

Value ThreadedCommands::results(CommandID id) {
  AuditScope audit(owner_, "resultsForCommand:", {AuditArg::plain(std::to_string(id))},
                   AuditScope::ExitLine::CommandAndResult);
  Value result;
  auto pool = this->pool();
  if (auto ended = pool->propertyOnceEnded(Record::kResult, id)) result = std::move(*ended);
  if (owner_.auditEnabled()) audit.setResult(AuditArg::text(result.describe()));
  return result;
}

Value ThreadedCommands::property(std::string_view key, CommandID id) { return pool()->getProperty(key, id); }

void ThreadedCommands::setProperty(std::string_view key, CommandID id, Value value) {
  pool()->setProperty(key, id, std::move(value));
}

std::shared_ptr<CopyState> ThreadedCommands::copyState(CommandID id) { return pool()->copyState(id); }

void ThreadedCommands::dispose(CommandID id) { pool()->disposeCommand(id); }

Value ThreadedCommands::takeDataCopiedCount(CommandID id) {
  auto state = copyState(id);
  auto count = state ? state->dataCopied.takeIfNotZero() : std::nullopt;
  return count ? Value(uint64_t(*count)) : Value();
}

// One progress report to the delegate, when the last one lies more than 2 seconds back and
// bytes were copied since; its answers become the command's abort, skip and pause requests.
void ThreadedCommands::reportProgress(VLBThreadedCommandPool& pool, CommandID id, CopyState& state,
                                      VLCopyProgressDelegate& delegate) {
  const auto copied = state.takeBytesForDelegate(nowSince2001());
  // A delegate that answers false here is not asked for requests in this pass. The answers below
  // only switch requests on; waitForCompletion lifts a pause.
  if (!copied || !delegate.completedBlockCopy(*copied)) return;
  if (delegate.abortFileCopy()) state.abort.set(true);
  if (delegate.skipFileCopy()) state.skip.set(true);
  if (delegate.pauseFileCopy()) pool.setPaused(id, true);
}

CommandID ThreadedCommands::waitForCompletion(CommandID id, double timeLimit) {
  const double limit = clampedWait(timeLimit);
  char limitText[64];
  std::snprintf(limitText, sizeof limitText, "timeLimit:%1.5f", limit);
  AuditScope audit(owner_,
                   "waitForCommandCompletion:", {AuditArg::plain(std::to_string(id)), AuditArg::plain(limitText)},
                   AuditScope::ExitLine::CommandAndResult);
  auto pool = this->pool();
  auto cond = pool->conditionLock(id);
  // Success answers the negated magnitude whatever sign the caller gave; anything else the
  // magnitude, so a failed command is never taken for a successful one.
  std::optional<CommandID> answer;
  // Needs the condition lock held and gives it back as collected, so a later wait takes the quick
  // path. For ID 7, code 0 answers -7 and code 5 answers 7.
  auto collect = [&] {
    int32_t status = this->status(id);
    cond->unlockWithCondition(Record::kConditionCollected);
    if (status != kCommandRunning) answer = status == 0 ? -magnitude(id) : magnitude(id);
  };
  auto waitOneSecond = [&] {
    if (cond && cond->lockWhenCondition(Record::kConditionEnded, after(1.0))) {
      collect();
    } else if (!cond) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };

  if (cond && cond->tryLockWhenCondition(Record::kConditionCollected)) {
    collect();
  } else {
    waitOneSecond();
  }
  if (!answer) {
    // The first wait may already have used a second, so a limit of 10 leaves 9. The loop tests the
    // deadline only after a pass: with limit 0, a running command still gets two waits of up to a
    // second each.
    auto deadline = after(limit > 1 ? limit - 1 : limit);
    const std::shared_ptr<CopyState> state = pool->copyState(id);
    std::shared_ptr<VLCopyProgressDelegate> delegate;
    for (;;) {
      waitOneSecond();
      // A session that ended has nobody to answer: its thread need not wait out the limit.
      if (answer || servedSessionEnded()) break;
      auto passTime = Clock::now();
      // The pass that finds a delegate only stores it; reports begin with the next one. A delegate
      // comes from state, so state is not null in the other branch.
      if (!delegate) {
        if (state) delegate = state->delegate();
      } else {
        reportProgress(*pool, id, *state, *delegate);
        // reportProgress asks nothing unless bytes were copied, which a paused copy does not do.
        // The delegate is therefore asked here on each pass, so that it can end the pause or
        // abort.
        if (state->pause.isOn()) {
          if (delegate->abortFileCopy()) state->abort.set(true);
          if (!delegate->pauseFileCopy()) pool->setPaused(id, false);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      }
      if (!(deadline > passTime)) break;
    }
  }
  CommandID result = answer.value_or(magnitude(id));
  audit.setResult(AuditArg::plain(std::to_string(int32_t(result))));
  return result;
}
