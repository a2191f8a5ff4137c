#pragma once
// Whether a thread of this process waits in a given system call, as the kernel shows it in
// /proc/self/task/<tid>/syscall: how a test sees that another of its threads has got as far
// as a blocking read or a retry's sleep, however late a loaded machine let that thread run.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace ha::test {

// True once thread `tid` (0: not known yet, read again) waits in one of `calls` (SYS_
// numbers), within `seconds`.
bool threadWaitsIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls, double seconds);

// How many threads of process `pid` have a name that starts with `prefix`. A logged-in
// session moves to a new thread of the same name after its login, and the login's thread
// ends a moment after the client has the reply: a test that counts the agent's threads
// waits for one "session" thread a session first.
size_t threadsNamed(pid_t pid, std::string_view prefix);

}  // namespace ha::test
