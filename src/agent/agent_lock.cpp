#include "agent/agent_lock.h"

#include <mutex>

namespace ha {
namespace {

// Never destroyed: threads that outlive main may still take it.
std::recursive_mutex& processAgentMutex() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace

void AgentLock::lock() { processAgentMutex().lock(); }
void AgentLock::unlock() { processAgentMutex().unlock(); }

}  // namespace ha
