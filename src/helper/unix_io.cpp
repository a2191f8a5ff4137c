/*
 * Moves whole buffers, streams and single descriptors, going round again after short transfers and
 * interrupted calls. The read deadline is state shared by the file: MoreUNIXSetReadDeadline stores
 * it, and waitForData consults it before each read in MoreUNIXRead and in the copy loop. Writes
 * and descriptor messages take no notice of it. The deadline must therefore be set before the
 * reads it is meant to bound.
 */
#include "helper/unix_io.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/darwin_errno.h"
#include "base/errors.h"

namespace ha {

namespace {

// The one descriptor whose reads have a deadline (the tool's request), and the deadline.
int gDeadlineFd = -1;
// Means something only while gDeadlineFd names a descriptor. The steady clock keeps a change of
// the system's time from moving it.
std::chrono::steady_clock::time_point gReadDeadline;

// 0 when `fd` has data (or an end) to read before its deadline, or has none; else 60.
int waitForData(int fd) {
  // With no deadline set gDeadlineFd is -1, which no open descriptor equals, so the read that
  // follows simply blocks.
  if (fd != gDeadlineFd) return 0;
  for (;;) {
    // Worked out anew on each pass, so that a signal interrupting poll does not restart the full
    // wait.
    const auto left = gReadDeadline - std::chrono::steady_clock::now();
    // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early. A deadline already
    // past is clamped to 0, because a negative timeout would make poll wait forever; a poll of 0
    // still notices data that is there.
    const auto ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, int(std::min<long long>(ms, INT_MAX)));
    // A hangup or an error also counts as ready: the read that follows reports it.
    if (n > 0) return 0;
    if (n == 0) return kDarwinETIMEDOUT;
    if (errno != EINTR) return lastDarwinErrno();
  }
}

}  // namespace

void MoreUNIXSetReadDeadline(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  gDeadlineFd = deadline ? fd : -1;
  if (deadline) gReadDeadline = *deadline;
}

int MoreUNIXRead(int fd, void* buffer, size_t count, size_t* done) {
  size_t total = 0;
  int err = 0;
  while (total < count) {
    if ((err = waitForData(fd))) break;
    // Continues where the last read stopped: of 10 bytes wanted, if 4 came, this asks for 6 at
    // offset 4.
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + total, count - total);
    if (n > 0) {
      total += size_t(n);
    } else if (n == 0) {
      err = kDarwinEPIPE;
      break;
    } else if (errno != EINTR) {
      err = lastDarwinErrno();
      break;
    }
  }
  if (done) *done = total;
  return err;
}

int MoreUNIXWrite(int fd, const void* buffer, size_t count, size_t* done) {
  size_t total = 0;
  int err = 0;
  while (total < count) {
    // A peer that has closed raises SIGPIPE here, so EPIPE comes back as an error only once
    // MoreUNIXIgnoreSIGPIPE has run.
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + total, count - total);
    if (n >= 0) {
      total += size_t(n);
    } else if (errno != EINTR) {
      err = lastDarwinErrno();
      break;
    }
  }
  if (done) *done = total;
  return err;
}

namespace {

// Room for more descriptors than a valid message carries, so that an extra one arrives
// (and gets closed) instead of being dropped by the kernel unseen.
constexpr size_t kDescriptorRoom = 8;

void closeReceivedDescriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header, so it is taken off first: 12 bytes of payload with 4-byte
    // ints are 3 descriptors.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

}  // namespace

int MoreUNIXReadDescriptor(int socket, int* fdOut) {
  *fdOut = -1;
  char byte = 0;
  iovec iov{&byte, 1};
  // The CMSG macros read headers in place, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The flag sets close-on-exec as the descriptor arrives, leaving no moment when a child
    // started by another thread could inherit it.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastDarwinErrno();
  if (n == 0) return kDarwinEPIPE;

  int received = -1, count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    count += int(k);
    if (k >= 1) memcpy(&received, CMSG_DATA(c), sizeof received);
  }
  // The count runs over all control messages, so two messages with one descriptor each are refused
  // too. `received` may already hold one of those closed here, which is why *fdOut is still -1.
  if (byte != 'D' || count != 1 || (msg.msg_flags & MSG_CTRUNC)) {
    closeReceivedDescriptors(msg);
    return kDarwinEINVAL;
  }
  *fdOut = received;
  return 0;
}

int MoreUNIXWriteDescriptor(int socket, int fd) {
  // A stream socket needs at least one byte of real data to carry access rights.
  char byte = 'D';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    // The receiver gets its own duplicate; `fd` stays open here and remains the caller's to close.
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastDarwinErrno();
  return n == 1 ? 0 : kDarwinEPIPE;
}

int MoreUNIXCopyDescriptorToDescriptor(int from, int to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // The deadline is one point in time for the whole copy, not a fresh allowance for each block.
    if (int err = waitForData(from)) return err;
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return 0;
      return lastDarwinErrno();
    }
    if (int err = MoreUNIXWrite(to, buffer.data(), size_t(n))) return err;
  }
}

int MoreUNIXIgnoreSIGPIPE() {
  struct sigaction action;
  if (sigaction(SIGPIPE, nullptr, &action) != 0) return lastDarwinErrno();
  action.sa_handler = SIG_IGN;
  // SA_SIGINFO would select the other handler field, so it must go when sa_handler is set.
  action.sa_flags &= ~SA_SIGINFO;
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return lastDarwinErrno();
  return 0;
}

}  // namespace ha
