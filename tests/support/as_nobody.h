#pragma once
// A child process's switch to the identity of "nobody" (no supplementary groups), for tests
// that judge what an ordinary user is told. Needs root.
#include <grp.h>
#include <unistd.h>

namespace ha::test {

inline constexpr uid_t kNobody = 65534;

inline bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

}  // namespace ha::test
