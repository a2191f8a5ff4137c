#pragma once
// Unmounting in tests. Any process on the machine that looks at a volume for a moment (an
// agent of another test reads every mount's file-system UUID when the mount table changes)
// makes an unmount fail with EBUSY while it looks; a hold that lasts fails every try.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace ha::test {

// umount2(at, flags), tried again while it fails with EBUSY, for about five seconds at most.
// 0, or -1 with errno set, as umount2 answers.
inline int unmountWhenFree(const std::string& at, int flags = 0) {
  for (int tries = 1;; ++tries) {
    if (::umount2(at.c_str(), flags) == 0) return 0;
    if (errno != EBUSY || tries == 20) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace ha::test
