/*
 * Runs queued operations on worker threads that start on demand and exit after two idle seconds.
 * An added operation waits in the pending list until a worker moves it to the running list, runs
 * it without the queue's mutex, takes it off and marks it finished. The queue and its workers
 * share one state object, so workers may outlive the queue. Each operation has its own mutex,
 * which is not taken while the queue's is held.
 */
#include "base/operation_queue.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <thread>
#include <vector>

#include "base/console_log.h"

namespace ha {

// ---- Operation ---------------------------------------------------------------------------

Operation::Operation(Body body, Body cancelHook) : body_(std::move(body)), cancelHook_(std::move(cancelHook)) {}

// The exchange lets only the first caller past. The hook is moved out under the mutex but called
// after its release, possibly while the body is still running on a worker. Once run() has taken
// the hook, cancelling only sets the flag.
void Operation::cancel() {
  if (cancelled_.exchange(true)) return;
  Body hook;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finished_) return;
    hook = std::move(cancelHook_);
  }
  if (hook) hook();
}

void Operation::waitUntilFinished() {
  std::unique_lock<std::mutex> g(mutex_);
  finishedChanged_.wait(g, [&] { return finished_.load(); });
}

void Operation::run() {
  Body body;
  {
    std::lock_guard<std::mutex> g(mutex_);
    body = std::move(body_);
  }
  if (!cancelled_ && body) {
    try {
      body();
    } catch (const std::exception& e) {
      logError("Exception raised in a queued operation: %s", e.what());
    } catch (...) {
      logError("Unknown exception raised in a queued operation");
    }
  }
  // Captured owners are let go here, still counted as running: their destructors may wait
  // for the queue and must see this operation as their own.
  body = nullptr;
  Body hook;
  {
    std::lock_guard<std::mutex> g(mutex_);
    hook = std::move(cancelHook_);
  }
}

void Operation::markFinished() {
  {
    // Set under the mutex so that a waiter that has just found the flag false is already asleep
    // when the notification comes.
    std::lock_guard<std::mutex> g(mutex_);
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

// ---- OperationQueue ----------------------------------------------------------------------

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(2);
}  // namespace

struct OperationQueue::State {
  mutable std::mutex mutex;
  std::condition_variable workChanged;  // workers wait here
  std::condition_variable allDone;      // waitAll waits here
  std::deque<std::shared_ptr<Operation>> pending;
  std::vector<std::shared_ptr<Operation>> running;
  size_t width = kDefaultWidth;
  size_t threads = 0;
  size_t idle = 0;
  bool closing = false;
  std::list<std::thread> handles;  // live workers (or detached placeholders when orphaned)
  std::list<std::thread> exited;   // workers that ended and wait to be joined

  // Starts threads while queued work outnumbers idle workers. Called with the mutex held.
  void spawnAsNeeded(const std::shared_ptr<State>& self) {
    size_t starting = 0;
    // Threads started here do not count as idle until they get the mutex, so they are counted
    // apart: with 3 pending, 1 idle and room in the width, 2 start.
    while (pending.size() > idle + starting && threads < width) {
      ++threads;
      ++starting;
      handles.emplace_back(&OperationQueue::workerLoop, self);
    }
  }
};

namespace {
// The state of the queue this thread works for, null on other threads; it is only compared, never
// dereferenced.
thread_local const void* tCurrentQueue = nullptr;
}  // namespace

OperationQueue::OperationQueue(size_t width) : state_(std::make_shared<State>()) {
  state_->width = std::max<size_t>(width, 1);
}

OperationQueue::~OperationQueue() {
  waitAll();
  std::list<std::thread> toJoin;
  bool orphaned = isQueueThread();
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->closing = true;
    toJoin.splice(toJoin.end(), state_->exited);
    if (orphaned) {
      // A thread cannot join itself: the workers keep the state alive and end on their own.
      for (std::thread& t : state_->handles) t.detach();
    } else {
      toJoin.splice(toJoin.end(), state_->handles);
    }
  }
  state_->workChanged.notify_all();
  // Joined without the mutex, which the workers need to wake and leave their loop.
  for (std::thread& t : toJoin) t.join();
}

void OperationQueue::workerLoop(std::shared_ptr<State> state) {
  tCurrentQueue = state.get();
  std::unique_lock<std::mutex> g(state->mutex);
  for (;;) {
    auto ready = [&] {
      return (state->closing && state->pending.empty()) ||
             (!state->pending.empty() && state->running.size() < state->width);
    };
    ++state->idle;
    bool woke = state->workChanged.wait_for(g, kIdleTimeout, ready);
    --state->idle;
    // A true result with nothing pending means the queue is closing; a false one means the idle
    // time passed without work.
    if (!woke || state->pending.empty()) break;

    std::shared_ptr<Operation> op = std::move(state->pending.front());
    state->pending.pop_front();
    state->running.push_back(op);
    g.unlock();
    op->run();
    g.lock();
    // Taken off the running list before it is marked finished, so whoever returns from
    // waitUntilFinished() no longer finds it counted. The mutex is let go next so that dropping
    // what may be the last reference does not destroy the operation under it.
    state->running.erase(std::find(state->running.begin(), state->running.end(), op));
    g.unlock();
    op->markFinished();
    op.reset();
    g.lock();
    state->allDone.notify_all();
    state->workChanged.notify_one();
  }
  --state->threads;
  // A thread cannot join itself, so it leaves its handle for the next add() or the destructor.
  // Nothing is found when the destructor has already taken or detached the handles.
  auto self = std::find_if(state->handles.begin(), state->handles.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != state->handles.end()) state->exited.splice(state->exited.end(), state->handles, self);
}

void OperationQueue::reapExitedThreads() {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    done.splice(done.end(), state_->exited);
  }
  for (std::thread& t : done) t.join();
}

std::shared_ptr<Operation> OperationQueue::add(Operation::Body body, Operation::Body cancelHook) {
  auto op = std::make_shared<Operation>(std::move(body), std::move(cancelHook));
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->pending.push_back(op);
    state_->spawnAsNeeded(state_);
  }
  state_->workChanged.notify_one();
  reapExitedThreads();
  return op;
}

void OperationQueue::cancelAll() {
  std::vector<std::shared_ptr<Operation>> all;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    all.assign(state_->pending.begin(), state_->pending.end());
    all.insert(all.end(), state_->running.begin(), state_->running.end());
  }
  // Cancelled pending operations stay queued: a worker still takes each one, skips its body and
  // marks it finished.
  for (const auto& op : all) op->cancel();
}

void OperationQueue::waitAll() {
  // An operation of this queue that calls this is itself on the running list, so one entry may
  // remain; waiting for zero would never end.
  size_t self = isQueueThread() ? 1 : 0;
  std::unique_lock<std::mutex> g(state_->mutex);
  state_->allDone.wait(g, [&] { return state_->pending.empty() && state_->running.size() <= self; });
}

size_t OperationQueue::width() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->width;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->pending.size() + state_->running.size();
}

size_t OperationQueue::threadCount() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->threads;
}

bool OperationQueue::isQueueThread() const { return tCurrentQueue == state_.get(); }

}  // namespace ha
