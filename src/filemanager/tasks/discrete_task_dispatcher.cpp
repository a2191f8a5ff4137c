/*
 * Makes tasks from the table of kinds, starts them on its own queue and keeps them in a map by
 * number. A task enters the map only after it has started. Probe and end first look the number up
 * and get a shared pointer, so a probe can go on using a task that another thread is just ending.
 */
#include "filemanager/tasks/discrete_task_dispatcher.h"

#include "net/object_lock.h"

using namespace ha;

namespace {

// Task could not be made (missing folder, items or manager).
constexpr int32_t kTaskNotCreatedErr = -2085;

// What a task's error leaves: its code, 0 without one.
ops::LastError leftBy(const std::optional<Error>& error) {
  return ops::LastError::code(error ? int32_t(error->code()) : 0);
}

}  // namespace

VLFileManagerDiscreteTaskDispatcher::VLFileManagerDiscreteTaskDispatcher() = default;

VLFileManagerDiscreteTaskDispatcher::~VLFileManagerDiscreteTaskDispatcher() { stopAllTasks(); }

// Cancelling has to come first: a paused load loops until it is released or cancelled, so waiting
// alone might never return.
void VLFileManagerDiscreteTaskDispatcher::stopAllTasks() {
  asyncOperations_.cancelAll();
  asyncOperations_.waitAll();
}

VLFileManagerDiscreteTaskDispatcher::Begun VLFileManagerDiscreteTaskDispatcher::beginTask(
    const std::shared_ptr<VLFileManager>& fm, std::string_view kind, const tasks::DiscreteTaskRequest& request,
    const Value* initialArguments) {
  const auto* maker = tasks::findDiscreteTaskKind(kind);
  auto task = maker && fm ? maker->make(fm, request) : nullptr;
  if (!task) return {std::nullopt, ops::LastError::code(kTaskNotCreatedErr)};
  // Set before the start, because the operation may run as soon as it is queued.
  if (initialArguments && initialArguments->isDictionary())
    task->setInitialArguments(tasks::DiscreteTaskArguments(initialArguments->dictionaryValue()));
  // The failed task is dropped here, before the counter moves, so no number is lost on it.
  if (!task->startOnQueue(asyncOperations_)) return {std::nullopt, leftBy(task->lastError())};
  ObjectLock lock(*this);
  const auto number = TaskNumber(++discreteTaskCounter_);
  discreteTasks_[number] = std::move(task);
  return {number, ops::LastError::code(0)};
}

std::shared_ptr<VLFileManagerDiscreteTask> VLFileManagerDiscreteTaskDispatcher::task(TaskNumber number) {
  ObjectLock lock(*this);
  auto it = discreteTasks_.find(number);
  return it == discreteTasks_.end() ? nullptr : it->second;
}

std::optional<VLFileManagerDiscreteTaskDispatcher::Answer> VLFileManagerDiscreteTaskDispatcher::probeTask(
    TaskNumber number, const tasks::DiscreteTaskArguments& arguments) {
  auto found = task(number);
  if (!found) return std::nullopt;
  auto reply = found->probeWithArguments(arguments);
  return Answer{std::move(reply), leftBy(found->lastError())};
}

std::optional<VLFileManagerDiscreteTaskDispatcher::Answer> VLFileManagerDiscreteTaskDispatcher::endTask(
    TaskNumber number) {
  auto found = task(number);
  if (!found) return std::nullopt;
  // Cancelled before the error is read, so the code left is that of the cancellation; a task that
  // has already ended keeps its own.
  if (found->status() == VLFileManagerDiscreteTask::kRunning) found->cancel();
  const ops::LastError leaves = leftBy(found->lastError());
  {
    ObjectLock lock(*this);
    // Another end may have removed it meanwhile; a number is forgotten only once.
    if (auto it = discreteTasks_.find(number); it != discreteTasks_.end() && it->second == found)
      discreteTasks_.erase(it);
    else
      return std::nullopt;
  }
  return Answer{std::nullopt, leaves};
}
