// System-sleep assertions of desktop_utilities.h: each assertion ID owns one logind
// inhibitor descriptor until it is released.
#include <errno.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/desktop_utilities.h"
#include "platform/freedesktop_calls.h"

namespace {

std::mutex gMutex;
std::map<uint32_t, int>* gLocks = new std::map<uint32_t, int>;  // ID -> inhibitor descriptor
uint32_t gLastID = 0;

uint32_t hold(const char* what, std::string_view assertionName) {
  const std::string why(assertionName);
  // Taken before the mutex, so a slow answer does not hold up other threads' calls.
  const int fd = ha::takeInhibitorLock(what, program_invocation_short_name, why.c_str());
  if (fd < 0) return 0;
  std::lock_guard lock(gMutex);
  // Zero means failure to callers, so it is skipped when the counter wraps after 4294967295, as
  // are IDs still held.
  do {
    ++gLastID;
  } while (gLastID == 0 || gLocks->count(gLastID));
  (*gLocks)[gLastID] = fd;
  return gLastID;
}

}  // namespace

uint32_t GU_PreventSystemSleepForNetworkClient(std::string_view assertionName) {
  // When the sleep lock is refused, an idle lock is tried in its place.
  if (const uint32_t id = hold("sleep", assertionName)) return id;
  return hold("idle", assertionName);
}

uint32_t GU_PreventSystemSleepForTask(std::string_view assertionName) { return hold("idle", assertionName); }

void GU_ResumeSystemSleepForTask(uint32_t assertionID) {
  if (assertionID == 0) return;
  int fd = -1;
  {
    std::lock_guard lock(gMutex);
    const auto it = gLocks->find(assertionID);
    // An unknown or already released ID is ignored, so a second release cannot close a descriptor
    // number that has been reused since.
    if (it == gLocks->end()) return;
    fd = it->second;
    gLocks->erase(it);
  }
  close(fd);
}
