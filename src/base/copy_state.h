#pragma once
// The running state a threaded command shares with its waiter and its client while it copies
// or walks: the client's requests (abort, skip the current item, pause), the bytes copied
// since the client last took the count, and the progress delegate of an in-process caller.
// One lives in each command's record (threaded_command_record.h), so two commands' states
// never meet. The command's thread, its waiter and the client's thread all use it at once:
// counts and requests are atomics, the delegate and its report time sit under a lock.
//
// A client names the parts by the record's keys "ABORT", "SKIP", "PAUSE" and "DCPY" through
// the pool's property operations, the one place that maps them (copyStateProperty below);
// nothing in this process uses the keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/value.h"

class VLCopyProgressDelegate;

namespace ha {

// A request nobody may have made yet: unset until a copy starts or the client asks, and
// then read back to the client as null.
class CopyRequest {
 public:
  bool isOn() const { return state_.load(std::memory_order_acquire) == kOn; }
  std::optional<bool> value() const;
  void set(bool on) { state_.store(on ? kOn : kOff, std::memory_order_release); }

 private:
  enum : uint8_t { kUnset, kOff, kOn };
  std::atomic<uint8_t> state_{kUnset};
};

// Bytes copied since the count was last taken; none until a copy starts or the client sets it.
class CopiedBytes {
 public:
  std::optional<uint64_t> value() const;
  void set(uint64_t n);
  // Adds n (none counting as 0).
  void add(uint64_t n);
  // The count and, when it was neither none nor 0, 0 in its place: one step, so no byte
  // the copy adds meanwhile is lost.
  std::optional<uint64_t> takeIfNotZero();

 private:
  static constexpr uint64_t kNone = UINT64_MAX;  // a count never reaches it: set() stops short
  std::atomic<uint64_t> count_{kNone};
};

struct CopyState {
  CopyRequest abort;  // "ABORT": end with -128 at the next check
  CopyRequest skip;   // "SKIP": end the current item with -912
  CopyRequest pause;  // "PAUSE": wait while on; set through the pool (setPaused), which turns a
                      // pause during its stop into an abort
  CopiedBytes dataCopied;  // "DCPY"

  // The in-process caller's progress delegate; the waiter forwards progress to it. Never a
  // client's: no key reaches it.
  std::shared_ptr<VLCopyProgressDelegate> delegate() const;
  void setDelegate(std::shared_ptr<VLCopyProgressDelegate> d);
  // The bytes to tell the delegate at `now` (seconds since 2001): the first call only notes
  // the time; later ones, once more than 2 s have passed and bytes were copied, take the
  // count and note the time again. Several waiters of one command take turns.
  std::optional<uint64_t> takeBytesForDelegate(double now);

 private:
  mutable std::mutex delegateMutex_;
  std::shared_ptr<VLCopyProgressDelegate> delegate_;  // delegateMutex_
  std::optional<double> lastDelegateReport_;          // delegateMutex_
};

// The record's keys of the state as the client reads them: the value under `key`, null for
// a part not set yet; none when `key` is not one of them.
std::optional<Value> copyStateProperty(const CopyState& state, std::string_view key);
// A client's value under one of the keys, read as the part's kind (a request by its truth, a
// count as an unsigned number); false when `key` is not one of them. A null value changes
// nothing.
bool setCopyStateProperty(CopyState& state, std::string_view key, const Value& value);

}  // namespace ha
