#pragma once
// The agent lock: one recursive mutex for the whole process, never destroyed (threads that
// outlive main may still take it). It orders the session books and the agent's start-up
// state against the command threads; halvo_agent.h states where it stands among the other
// locks.
namespace ha {

// The only way to take the agent lock: it holds the lock for its scope, so that an exception
// cannot leave it held. unlock() lets it go for a wait in the middle of the scope; lock()
// takes it again.
class AgentLockHold {
 public:
  AgentLockHold() { lockAgent(); }
  ~AgentLockHold() {
    if (held_) unlockAgent();
  }
  AgentLockHold(const AgentLockHold&) = delete;
  AgentLockHold& operator=(const AgentLockHold&) = delete;
  void unlock() {
    unlockAgent();
    held_ = false;
  }
  void lock() {
    lockAgent();
    held_ = true;
  }

 private:
  static void lockAgent();
  static void unlockAgent();
  bool held_ = true;
};

}  // namespace ha
