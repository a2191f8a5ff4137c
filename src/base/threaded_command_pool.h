#pragma once
// Runs long operations ("commands") on an operation queue and lets other threads follow
// them through a numbered record each (ThreadedCommandRecord). A record outlives its
// command until it is disposed of, so a client can collect a finished command's outcome
// later.
//
// A command that throws ends with "ECODE" 4, "ENAME" = the demangled type name of the
// exception ("std::runtime_error"; "unknown exception" for anything not derived from
// std::exception) and "EDESC" = its what().
//
// A second, optional path queues commands through a spool: an ID added with
// addSpooledCommand() is queued by the monitor (threadedCommandMonitor(), the body of a
// thread of its own) once it takes the ID. Nothing starts the monitor today; runCommand()
// queues directly. A command runs once whatever path queues it: a run that finds its
// command already running or ended does nothing.
//
// Lock order: the pool's thread lock, then a record's condition lock. Targets and commands
// are let go outside both, so a target's destructor may stop or destroy the pool.
#include <atomic>
#include <cstddef>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/condition_lock.h"
#include "base/mutex.h"
#include "base/operation_queue.h"
#include "base/threaded_command_record.h"

class VLBThreadedCommandPool : public std::enable_shared_from_this<VLBThreadedCommandPool> {
 public:
  using Command = ThreadedCommandRecord::Command;

  explicit VLBThreadedCommandPool(size_t queueWidth = ha::OperationQueue::kDefaultWidth);
  // Stops the pool (waits for every command). A pool owned by a shared_ptr is kept alive
  // by its queued commands, so its last owner may let go inside one of them.
  ~VLBThreadedCommandPool();
  VLBThreadedCommandPool(const VLBThreadedCommandPool&) = delete;
  VLBThreadedCommandPool& operator=(const VLBThreadedCommandPool&) = delete;

  // The process-wide pool, created on first use and never destroyed.
  static VLBThreadedCommandPool& sharedCommandPool();

  // Creates the record and queues the command; returns its ID, or 0 (no command) when the
  // command or the target is missing or the arguments are null.
  ha::CommandID runCommand(Command command, ha::Value arguments, std::shared_ptr<void> target);
  template <class T>
  ha::CommandID runCommand(void (T::*method)(ha::CommandID, VLBThreadedCommandPool&), ha::Value arguments,
                           std::shared_ptr<T> target) {
    if (method == nullptr || !target) return 0;
    T* object = target.get();
    return runCommand([object, method](ha::CommandID id, VLBThreadedCommandPool& pool) { (object->*method)(id, pool); },
                      std::move(arguments), std::move(target));
  }

  // Null for an unknown command or key. The result is a copy: it stays valid whatever
  // happens to the record. The copy state's keys ("ABORT", "SKIP", "PAUSE", "DCPY") read
  // and write the record's copy state: this is where a client reaches it.
  ha::Value getProperty(std::string_view key, ha::CommandID id) const;
  // Ignored for an unknown command and for a null value.
  void setProperty(std::string_view key, ha::CommandID id, ha::Value value);
  // The command's copy state, kept alive with its record for as long as it is held; null
  // for an unknown command.
  std::shared_ptr<ha::CopyState> copyState(ha::CommandID id) const;
  // Sets or clears the command's pause as setProperty("PAUSE") would: a pause while the
  // pool stops also asks the command to abort.
  void setPaused(ha::CommandID id, bool paused);
  // Removes an ended command's record, or marks a live one to be removed when it ends.
  void disposeCommand(ha::CommandID id);
  // The record's condition lock ("COND"), null for an unknown command.
  std::shared_ptr<ha::ConditionLock> conditionLock(ha::CommandID id) const;

  // The property once the command has ended (null when it has none), in one step with the
  // look at its state; nothing while it is queued or runs, or for an unknown command.
  std::optional<ha::Value> propertyOnceEnded(std::string_view key, ha::CommandID id) const;
  // Decimal text of |id|. No command has the key of INT64_MIN, whose magnitude no ID reaches.
  static std::string keyForCommandID(ha::CommandID id);

  // Ends the monitor when it runs, then returns when every queued and running command has
  // ended. Meanwhile a command that is paused (or gets paused) is also asked to abort, so
  // that a pause cannot hold the stop forever; commands that are not paused finish normally.
  void stop();

  // The spool. Adding wakes a monitor waiting for an ID.
  void addSpooledCommand(ha::CommandID id);
  // Waits until the spool holds an ID, or a stop wakes the waiter; then the first ID in the
  // order they were added, or nothing when the spool is empty.
  std::optional<ha::CommandID> nextSpooledCommand();
  // The monitor thread's body: until stop() asks it to end, takes each spooled ID and
  // queues that command's run. An ID that names no command is skipped. stop() waits for
  // it to return.
  void threadedCommandMonitor();
  bool commandMonitorAlive() const;

 private:
  using RecordPtr = std::shared_ptr<ThreadedCommandRecord>;
  RecordPtr find(ha::CommandID id) const REQUIRES(threadLock_);
  ha::Value propertyOf(ThreadedCommandRecord& record, std::string_view key) const REQUIRES(threadLock_);
  void runThreadedCommand(const RecordPtr& record, ha::CommandID id);
  void abortIfPausedWhileStopping(ThreadedCommandRecord& record) REQUIRES(threadLock_);

  // Spool conditions: empty or not.
  enum SpoolCondition : int { kSpoolEmpty = 0, kSpoolNotEmpty = 1 };
  void releaseSpool();  // with spoolLock_ held: its condition tells whether IDs remain

  // The records and the counter; also each record's fields (put/findValue under it).
  mutable ha::Mutex threadLock_;
  std::deque<ha::CommandID> spooledCommands_;  // spoolLock_
  ha::ConditionLock spoolLock_{kSpoolEmpty};
  mutable std::mutex monitorMutex_;
  std::condition_variable monitorChanged_;
  bool commandMonitorAlive_ = false;       // monitorMutex_
  bool commandMonitorShouldStop_ = false;  // monitorMutex_
  std::unordered_map<std::string, RecordPtr> threadStatusDictionary_ GUARDED_BY(threadLock_);
  ha::CommandID commandCounter_ GUARDED_BY(threadLock_) = 0;
  std::atomic<int> stopping_{0};
  ha::OperationQueue opQueue_;  // last: destroyed first
};
