#pragma once
// The agent lock: one recursive mutex for the whole process, never destroyed (threads that
// outlive main may still take it). It orders the session books and the agent's start-up
// state against the command threads; halvo_agent.h states where it stands among the other
// locks. It is recursive because the session books' steps call each other under it (a
// reclaim joins a pool and refreshes a record, each of which takes it on its own too).
//
// `agentLock` names it for the lock rules the compiler checks (base/thread_annotations.h):
// a field it guards is GUARDED_BY(ha::agentLock), a function that needs it held says
// REQUIRES(ha::agentLock).
#include "base/thread_annotations.h"

namespace ha {

class CAPABILITY("mutex") AgentLock {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE();
};

// Holds no state of its own: every use reaches the one process-wide mutex.
inline AgentLock agentLock;

// The only way to take the agent lock: it holds the lock for its scope, so that an exception
// cannot leave it held. unlock() lets it go for a wait in the middle of the scope; lock()
// takes it again.
class SCOPED_CAPABILITY AgentLockHold {
 public:
  AgentLockHold() ACQUIRE(agentLock) { agentLock.lock(); }
  ~AgentLockHold() RELEASE() {
    if (held_) agentLock.unlock();
  }
  AgentLockHold(const AgentLockHold&) = delete;
  AgentLockHold& operator=(const AgentLockHold&) = delete;
  void unlock() RELEASE() {
    agentLock.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    agentLock.lock();
    held_ = true;
  }

 private:
  bool held_ = true;
};

}  // namespace ha
