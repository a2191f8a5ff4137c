#pragma once
// Whether a thread of this process waits in a given system call, as the kernel shows it in
// /proc/self/task/<tid>/syscall: how a test sees that another of its threads has got as far
// as a blocking read or a retry's sleep, however late a loaded machine let that thread run.
#include <sys/types.h>

#include <atomic>
#include <initializer_list>

namespace ha::test {

// True once thread `tid` (0: not known yet, read again) waits in one of `calls` (SYS_
// numbers), within `seconds`.
bool threadWaitsIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls, double seconds);

}  // namespace ha::test
