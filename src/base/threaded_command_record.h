#pragma once
// The record a threaded command and its controllers share: named values through which the
// command reports state, progress, results and errors, and its copy state (copy_state.h),
// through which its controller asks it to abort, skip or pause and reads the bytes it
// copied. The pool owns records; everyone else reaches them through the pool by command ID:
// the client by key (the pool maps the copy state's keys onto it), this process's code by
// the pool's copyState().
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/condition_lock.h"
#include "base/copy_state.h"
#include "base/value.h"

class VLBThreadedCommandPool;

namespace ha {
// Command IDs are positive; a negated ID names the same command.
using CommandID = int64_t;
}  // namespace ha

struct ThreadedCommandRecord {
  using Command = std::function<void(ha::CommandID, VLBThreadedCommandPool&)>;

  // Keys written by the pool.
  static constexpr std::string_view kID = "ID";              // 64-bit number
  static constexpr std::string_view kArgs = "ARGS";          // the arguments as given
  static constexpr std::string_view kState = "STATE";        // int, State below
  static constexpr std::string_view kProgress = "PROG";      // float, 0.0 at creation
  static constexpr std::string_view kErrorCode = "ECODE";    // int; 4 = ended by an exception
  static constexpr std::string_view kErrorName = "ENAME";    // the exception's type name
  static constexpr std::string_view kErrorReason = "EDESC";  // the exception's what()
  static constexpr std::string_view kAutoDispose = "ADISP";  // bool
  // Keys kept by the pool's users.
  static constexpr std::string_view kResult = "RESULT";
  // The copy state's keys (copyState below, not the values).
  static constexpr std::string_view kDataCopied = "DCPY";  // unsigned 64-bit byte count
  static constexpr std::string_view kAbort = "ABORT";
  static constexpr std::string_view kSkip = "SKIP";
  static constexpr std::string_view kPause = "PAUSE";

  enum State : int32_t { kQueued = 1, kRunning = 2, kEnded = 3 };
  // Conditions of `cond`: created 2, held by the running command, released with 3 when it
  // ends; a waiter that collected the outcome releases it with 0.
  enum Condition : int { kConditionCreated = 2, kConditionEnded = 3, kConditionCollected = 0 };
  // "ECODE" of a command that ended by throwing.
  static constexpr int32_t kExceptionErrorCode = 4;

  std::shared_ptr<ha::ConditionLock> cond;  // "COND"
  Command command;                          // "CMD"; let go when the command ends
  std::shared_ptr<void> target;             // "TARG"; kept alive while queued or running
  ha::CopyState copyState;                  // "ABORT", "SKIP", "PAUSE", "DCPY"
  ha::Value::Dictionary values;             // every other key
};
