#pragma once
// A manager's threaded commands: long operations run on its command pool while the caller
// waits a limited time, and the records a client reads their outcome from afterwards
// (statusForCommand:, resultsForCommand:, the record's values, disposal).
//
// Lock rule: mutex_ is a leaf held only to make, hand out or take the pool pointer. The
// pool's own locks (base/threaded_command_pool.h) are taken under none of the manager's.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/threaded_command_record.h"
#include "base/value.h"

class VLFileManager;
class VLBThreadedCommandPool;
class VLCopyProgressDelegate;

namespace ha {

struct CopyState;

// What a command holds for its operation (the folders or entries its paths were checked
// into), handed to the operation once, whichever copy of the task's body runs it: let go as
// the operation ends, not when the client disposes of the task.
template <typename Held>
class HandedOnce {
 public:
  explicit HandedOnce(std::shared_ptr<Held> held) : slot_(std::make_shared<std::shared_ptr<Held>>(std::move(held))) {}
  std::shared_ptr<Held> take() const { return std::exchange(*slot_, nullptr); }

 private:
  std::shared_ptr<std::shared_ptr<Held>> slot_;  // shared by the copies of the body
};

class ThreadedCommands {
 public:
  // A command's outcome: its result code and, for commands that have one, its result.
  struct Outcome {
    int32_t code = 0;
    Value result;  // null: none
  };
  // A body captures its operation's typed arguments. It gets its own command's ID, so that it
  // can reach the command's copy state while it runs (copyState below: the client's abort,
  // skip and pause).
  using Body = std::function<Outcome(VLFileManager&, CommandID id)>;

  // `owner` runs the bodies and writes the audit lines; it outlives this object.
  explicit ThreadedCommands(VLFileManager& owner) : owner_(owner) {}
  ThreadedCommands(const ThreadedCommands&) = delete;
  ThreadedCommands& operator=(const ThreadedCommands&) = delete;

  // Made on first use.
  std::shared_ptr<VLBThreadedCommandPool> pool();
  // Lets the pool go after every command finished; the owner's destructor calls it first.
  void stop();

  // The asynchronous form shared by every "async" operation: runs `body` on the pool (audit
  // lines "Spawned"/"Terminating" name `commandName`; the code and result it answers go into
  // the command's record), and waits up to `timeLimit` seconds. Returns what
  // waitForCompletion returns. The record's argument slot holds an empty dictionary: the
  // arguments live in the body.
  CommandID run(std::string_view commandName, Body body, double timeLimit);
  // 10102 while the command has not ended (or is unknown); then its code.
  int32_t status(CommandID id);
  // The command's result once it has ended; null before.
  Value results(CommandID id);
  // The record's values by key, as a client reads and writes them (the pool's, which maps
  // the copy state's keys).
  Value property(std::string_view key, CommandID id);
  void setProperty(std::string_view key, CommandID id, Value value);
  // The command's copy state (base/copy_state.h); null for an unknown command.
  std::shared_ptr<CopyState> copyState(CommandID id);
  void dispose(CommandID id);
  // The bytes copied since the last call ("DCPY"), reset to 0 in the same step.
  Value takeDataCopiedCount(CommandID id);
  // Waits for the command: -|id| when it ended with code 0 (now or before), +|id| when it
  // still runs at the deadline, ended with an error or is unknown. A limit that is not a
  // finite number of seconds up to kMaxWait counts as kMaxWait.
  CommandID waitForCompletion(CommandID id, double timeLimit);
  static constexpr double kMaxWait = 3600.0;
  static double clampedWait(double seconds);

 private:
  void reportProgress(VLBThreadedCommandPool& pool, CommandID id, CopyState& state, VLCopyProgressDelegate& delegate);

  VLFileManager& owner_;
  Mutex mutex_;
  std::shared_ptr<VLBThreadedCommandPool> pool_ GUARDED_BY(mutex_);
};

}  // namespace ha
