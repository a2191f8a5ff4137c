#include "agent/agent_lock.h"

#include <mutex>

namespace ha {
namespace {

// Never destroyed: threads that outlive main may still take it.
std::recursive_mutex& agentLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace

void AgentLockHold::lockAgent() { agentLock().lock(); }
void AgentLockHold::unlockAgent() { agentLock().unlock(); }

}  // namespace ha
