/*
 * Keeps a copy's requests and byte count in atomics and its progress delegate under a mutex, so
 * that threads can share them. A request or count may be unset, which reads as no value. The two
 * property functions at the end reach the same fields by key.
 */
#include "base/copy_state.h"

#include "base/threaded_command_record.h"

namespace ha {

std::optional<bool> CopyRequest::value() const {
  switch (state_.load(std::memory_order_acquire)) {
    case kOn:
      return true;
    case kOff:
      return false;
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> CopiedBytes::value() const {
  const uint64_t n = count_.load(std::memory_order_acquire);
  return n == kNone ? std::nullopt : std::optional<uint64_t>(n);
}

// kNone is reserved for "no count", so a count equal to it is stored one lower.
void CopiedBytes::set(uint64_t n) { count_.store(n == kNone ? kNone - 1 : n, std::memory_order_release); }

void CopiedBytes::add(uint64_t n) {
  uint64_t old = count_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    const uint64_t base = old == kNone ? 0 : old;
    // Saturates at kNone - 1: the room left is compared first, so the sum can neither wrap nor
    // become the unset mark.
    next = n > kNone - 1 - base ? kNone - 1 : base + n;
  } while (!count_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
}

std::optional<uint64_t> CopiedBytes::takeIfNotZero() {
  uint64_t old = count_.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so bytes added meanwhile are taken too or stay for the next
  // call.
  while (old != kNone && old != 0 &&
         !count_.compare_exchange_weak(old, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  return old == kNone ? std::nullopt : std::optional<uint64_t>(old);
}

std::shared_ptr<VLCopyProgressDelegate> CopyState::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

void CopyState::setDelegate(std::shared_ptr<VLCopyProgressDelegate> d) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(d);
}

std::optional<uint64_t> CopyState::takeBytesForDelegate(double now) {
  std::lock_guard lock(delegateMutex_);
  // The first call only starts the clock. If that was at 10.0, a call at 12.0 gets nothing and one
  // at 12.5 takes the bytes. When there are none the clock stays, so the next bytes need no
  // further wait.
  if (!lastDelegateReport_) {
    lastDelegateReport_ = now;
    return std::nullopt;
  }
  if (now - *lastDelegateReport_ <= 2.0) return std::nullopt;
  auto copied = dataCopied.takeIfNotZero();
  if (!copied || *copied == 0) return std::nullopt;
  lastDelegateReport_ = now;
  return copied;
}

namespace {

using Record = ThreadedCommandRecord;

// CopyRequest or const CopyRequest, as the state is.
template <class State>
auto requestNamed(State& state, std::string_view key) -> decltype(&state.abort) {
  if (key == Record::kAbort) return &state.abort;
  if (key == Record::kSkip) return &state.skip;
  if (key == Record::kPause) return &state.pause;
  return nullptr;
}

}  // namespace

std::optional<Value> copyStateProperty(const CopyState& state, std::string_view key) {
  if (key == Record::kDataCopied) {
    auto n = state.dataCopied.value();
    return n ? Value(uint64_t(*n)) : Value();
  }
  if (const CopyRequest* request = requestNamed(state, key)) {
    auto on = request->value();
    return on ? Value::boolean(*on) : Value();
  }
  // Only an unknown key gives nullopt; a known key that is unset gives a default Value.
  return std::nullopt;
}

bool setCopyStateProperty(CopyState& state, std::string_view key, const Value& value) {
  if (key == Record::kDataCopied) {
    // A null leaves the count as it is, yet the key still counts as handled.
    if (!value.isNull()) state.dataCopied.set(value.unsignedLongLongValue());
    return true;
  }
  if (CopyRequest* request = requestNamed(state, key)) {
    if (!value.isNull()) request->set(value.boolValue());
    return true;
  }
  return false;
}

}  // namespace ha
