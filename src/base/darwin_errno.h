#pragma once
// The one place where a Linux errno becomes the Darwin errno the client understands.
// Every errno that leaves the process (last error, result code, record field) goes through
// here; Darwin's numbers are named in errors.h.

namespace ha {

// 0 stays 0. A Linux code with no Darwin counterpart, or outside 1..133, becomes
// kDarwinEIO and logs an error line naming the Linux code.
int darwinErrno(int linuxErrno);
// darwinErrno(errno), read at once so that nothing in between can change errno.
int lastDarwinErrno();
// The Linux errno that becomes this Darwin errno (the lowest when several do), for the
// system's texts; -1 when none does.
int linuxErrnoForDarwin(int darwinErrno);

}  // namespace ha
