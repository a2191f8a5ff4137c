#include "filemanager/copy/folder_task_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/console_log.h"

namespace ha::copy {
namespace {

constexpr size_t kMostWorkers = 4;

size_t usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

FolderTaskPool& FolderTaskPool::shared() {
  // Never destroyed: a worker may still be waiting for work when the process exits.
  static auto* pool = new FolderTaskPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers));
  return *pool;
}

FolderTaskPool& FolderTaskPool::withinProcessors() {
  static auto* pool = new FolderTaskPool(std::clamp<size_t>(usableProcessors(), 1, kMostWorkers));
  return *pool;
}

FolderTaskPool::~FolderTaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (pthread_t t : started_) ::pthread_join(t, nullptr);
}

size_t FolderTaskPool::startedWorkers() const {
  std::lock_guard lock(mutex_);
  return started_.size();
}

// Under the pool's lock. Workers start one a task until all are there; a worker that cannot
// be started leaves the task to the waiting thread.
void FolderTaskPool::post(Group& group) {
  queue_.push_back(&group);
  if (started_.size() < workers_) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_t thread;
    const int failed = ::pthread_create(
        &thread, &attributes,
        [](void* self) -> void* {
          static_cast<FolderTaskPool*>(self)->workerLoop();
          return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attributes);
    if (failed == 0) {
      ::pthread_setname_np(thread, "folder copy");  // told apart from the agent's other threads
      started_.push_back(thread);
    } else if (started_.empty()) {
      logError("Folder copy pool: no worker thread (%d)", failed);
    }
  }
  wake_.notify_one();
}

void FolderTaskPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Group& group = *queue_.front();
    queue_.pop_front();
    std::function<void()> task = std::move(group.pending_.front());
    group.pending_.pop_front();
    ++group.taken_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the group can end
    lock.lock();
    if (--group.taken_ == 0) group.ended_.notify_all();
  }
}

void FolderTaskPool::Group::add(std::function<void()> task) {
  std::lock_guard lock(pool_.mutex_);
  pending_.push_back(std::move(task));
  pool_.post(*this);
}

void FolderTaskPool::Group::wait() {
  std::unique_lock lock(pool_.mutex_);
  while (!pending_.empty()) {
    // The task's entry in the pool's queue goes with it: the queue holds one entry a task.
    auto entry = std::find(pool_.queue_.begin(), pool_.queue_.end(), this);
    if (entry != pool_.queue_.end()) pool_.queue_.erase(entry);
    std::function<void()> task = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  ended_.wait(lock, [&] { return taken_ == 0; });
}

}  // namespace ha::copy
