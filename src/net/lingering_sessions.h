#pragma once
// Sessions whose client vanished, kept for a client that comes back to take them over,
// without a thread each: one keeper thread for all of them looks at each when it is woken
// (a stop, a reclaim, a new idle limit) or when the earliest of their times runs out, and
// runs a session's end once its wait is over. Dropped clients then leave their sessions'
// records behind, not a parked thread each.
#include <chrono>
#include <functional>
#include <optional>

namespace ha::lingering {

using Clock = std::chrono::steady_clock;
// How long the session may still be taken over; nothing once its wait is over.
using Remaining = std::function<std::optional<Clock::duration>()>;

// Keeps a session until `remaining` says its wait is over, then runs `end` on the keeper
// thread. False, with nothing kept, when the keeper thread cannot be started: the caller
// then waits itself.
bool keep(Remaining remaining, std::function<void()> end);
// Makes the keeper look at every session again now.
void wake();

}  // namespace ha::lingering
