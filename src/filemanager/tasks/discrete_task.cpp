/*
 * Moves a task through its states, from created to running to finished or failed, while its
 * operation runs on a queue thread. Starting hands the work over, and either a cancel, a wait or a
 * subclass's probe notices its end and settles the task. Task state and operation error have
 * separate mutexes, and the code here never takes one while holding the other.
 */
#include "filemanager/tasks/discrete_task.h"

#include <chrono>
#include <thread>
#include <utility>

using namespace ha;

namespace {

bool isSettled(int32_t status) {
  return status == VLFileManagerDiscreteTask::kFinished || status == VLFileManagerDiscreteTask::kFailed;
}

void pause10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(VLFileManagerDiscreteTask::kPollMilliseconds)); }

}  // namespace

namespace ha::tasks {

std::optional<Error> TaskOperation::lastError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_;
}

void TaskOperation::recordError(std::optional<Error> error) {
  std::lock_guard lock(errorMutex_);
  lastError_ = std::move(error);
}

// Test and store share one lock; hasError() followed by recordError() would let another thread's
// error slip in between and be lost.
void TaskOperation::recordErrorUnlessOne(std::optional<Error> error) {
  std::lock_guard lock(errorMutex_);
  if (!lastError_) lastError_ = std::move(error);
}

bool TaskOperation::hasError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_.has_value();
}

}  // namespace ha::tasks

VLFileManagerDiscreteTask::VLFileManagerDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                                                     std::shared_ptr<tasks::TaskOperation> operation)
    : fileManager_(std::move(fileManager)), operation_(std::move(operation)) {}

// A task let go while its work still runs stops that work: nothing would probe or end it.
VLFileManagerDiscreteTask::~VLFileManagerDiscreteTask() { operation_->cancel(); }

bool VLFileManagerDiscreteTask::startOnQueue(OperationQueue& queue) {
  {
    std::lock_guard lock(mutex_);
    if (status_ != kCreated) return false;
  }
  // The handle is stored before the status becomes running. cancel() acts only on a running task,
  // so it finds the handle once it gets past its check.
  auto work = operation_;
  // The operation owns its work, never the task, so a running task can be let go.
  auto queued = queue.add([work] { work->main(); }, [work] { work->cancel(); });
  {
    std::lock_guard lock(mutex_);
    queued_ = std::move(queued);
  }
  changeStatus(kRunning);
  return true;
}

bool VLFileManagerDiscreteTask::operationFinished() const {
  std::lock_guard lock(mutex_);
  return queued_ && queued_->isFinished();
}

void VLFileManagerDiscreteTask::cancel() {
  std::shared_ptr<Operation> queued;
  {
    std::lock_guard lock(mutex_);
    if (status_ != kRunning) return;
    queued = queued_;
  }
  // Cancelling the queue's handle covers work that has not begun, the operation's own flag covers
  // work under way. Repeating both calls whenCancelled() again, which frees work that has blocked
  // anew. The caller is held until the work ends.
  while (queued && !queued->isFinished()) {
    queued->cancel();
    operation_->cancel();
    pause10ms();
  }
  {
    // The error is set before the status so that observers see both. If another thread settled the
    // task meanwhile, its error stays.
    std::lock_guard lock(mutex_);
    if (!isSettled(status_)) lastError_ = Error::userCanceledError();
  }
  changeStatus(kFailed);
}

void VLFileManagerDiscreteTask::waitForCompletion() {
  if (status() != kRunning) return;
  while (!operationFinished()) pause10ms();
  auto error = operation_->lastError();
  {
    // A cancel may have settled the task during the wait; its outcome then stands.
    std::lock_guard lock(mutex_);
    if (isSettled(status_)) return;
    lastError_ = error;
  }
  changeStatus(error ? kFailed : kFinished);
}

int32_t VLFileManagerDiscreteTask::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void VLFileManagerDiscreteTask::changeStatus(int32_t status) {
  int32_t before;
  std::vector<std::function<void(int32_t, int32_t)>> observers;
  {
    std::lock_guard lock(mutex_);
    // A settled status is final here: after -10, a change to 10 does nothing and nobody is told.
    if (status_ == status || isSettled(status_)) return;
    before = std::exchange(status_, status);
    observers = statusObservers_;
  }
  // Called on a copy with the mutex released, so an observer may call status() or lastError()
  // without deadlocking.
  for (const auto& observer : observers) observer(before, status);
}

// Skips the check for a settled task, so this can also move one out of its final status.
void VLFileManagerDiscreteTask::setStatus(int32_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void VLFileManagerDiscreteTask::addStatusObserver(std::function<void(int32_t, int32_t)> observer) {
  std::lock_guard lock(mutex_);
  statusObservers_.push_back(std::move(observer));
}

std::optional<Error> VLFileManagerDiscreteTask::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void VLFileManagerDiscreteTask::setLastError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  lastError_ = std::move(error);
}

void VLFileManagerDiscreteTask::adoptOperationError() {
  auto error = operation_->lastError();
  std::lock_guard lock(mutex_);
  if (!lastError_) lastError_ = std::move(error);
}
