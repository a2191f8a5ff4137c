// Core of the socket connection: state, errors, reads, writes and closing. Listening and
// accepting live in socket_listen.cpp, client connects in socket_connect.cpp.
#include "net/socket_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/darwin_errno.h"
#include "net/object_lock.h"
#include "net/socket_internal.h"

namespace ha {

namespace {
// Atomic because threads that write to sockets load it while another thread may be setting it. A
// null pointer switches reporting off.
std::atomic<SocketWriteObserver> gWriteObserver{nullptr};
}  // namespace

void setSocketWriteObserver(SocketWriteObserver observer) { gWriteObserver.store(observer); }

void ignoreSigpipeOnce() {
  // The setting belongs to the process, so the first connection made sets it for the rest.
  // sendfile takes no MSG_NOSIGNAL flag, so sendFileRange depends on this to get EPIPE instead of
  // a signal.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int errnoCode() {
  int code = lastDarwinErrno();
  // Callers come here after something failed, so a missing errno becomes EIO: a code of zero would
  // read as no error.
  return code != 0 ? code : kDarwinEIO;
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);  // never retried: Linux releases the descriptor even on EINTR
}

// True means poll reported something on the descriptor, which includes an error or hang-up as well
// as the requested event. The read or write that follows finds out which. Zero or negative seconds
// make it a single check without waiting.
bool waitForDescriptor(int fd, short events, double seconds) {
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    // Worked out again on each pass, so a signal that interrupts poll does not restart the full
    // wait: after 2 of 5 seconds, the next poll gets about 3000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace ha

using ha::ObjectLock;

VLNSocketConnection::VLNSocketConnection() { ha::ignoreSigpipeOnce(); }

// Copies settings and descriptive fields but not the socket, role, state flags or counters, which
// keep their initial values. Since the role stays 0, closing the copy does not unlink the
// listener's socket file although the copy knows its path.
VLNSocketConnection::VLNSocketConnection(const VLNSocketConnection& source) : VLBObject(source) {
  VLNSocketConnection::delegateChanged();
  maxReadDataSize_ = source.maxReadDataSize_.load();
  transmissionTimeout_ = source.transmissionTimeout_.load();
  stallThreshold_ = source.stallThreshold_.load();
  connectionTimeout_ = source.connectionTimeout_.load();
  connectionRetries_ = source.connectionRetries_.load();
  allowMultipleConnections_ = source.allowMultipleConnections_.load();
  useDelayedAck_ = source.useDelayedAck_.load();
  pendingConnectionLimit_ = source.pendingConnectionLimit_.load();
  largeSocketBuffers_ = source.largeSocketBuffers_.load();
  throttleRx_ = source.throttleRx_.load();
  throttleTx_ = source.throttleTx_.load();
  port_ = source.port_.load();
  // Only the source needs its monitor held: no other thread can reach the new object yet.
  std::lock_guard<std::mutex> g(source.fieldsMonitor_);
  socketUsage_ = source.socketUsage_;
  auxDetails_ = source.auxDetails_;
  hostString_ = source.hostString_;
  domainSocketPath_ = source.domainSocketPath_;
  listenerInfo_ = source.listenerInfo_;
  // The layer is copied through its own copy(), not shared, because a session is bound to one
  // connection (see setSessionConnection).
  if (source.securityDelegate_) securityDelegate_ = source.securityDelegate_->copy();
  hasSecurityDelegate_ = securityDelegate_ != nullptr;
}

// In a destructor the virtual call runs this class's closeConnection, so a subclass that overrides
// it gets no call to its own version from here.
VLNSocketConnection::~VLNSocketConnection() { closeConnection(); }

std::shared_ptr<VLBObject> VLNSocketConnection::copy() const {
  return std::shared_ptr<VLNSocketConnection>(new VLNSocketConnection(*this));
}

void VLNSocketConnection::delegateChanged() {
  // The cast gives null for a delegate that does not implement the connection protocol. Such a
  // delegate stays attached, but closing skips its events.
  socketDelegate_ = dynamic_cast<VLNSocketConnectionDelegateProtocol*>(delegate());
}

// --- Errors

std::optional<ha::Error> VLNSocketConnection::endingError() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return endingError_;
}

void VLNSocketConnection::setEndingError(std::optional<ha::Error> error) {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  endingError_ = std::move(error);
}

ha::SocketStatus VLNSocketConnection::refuseWhenRoleIsSet() const {
  if (role_.load() == 0) return {};
  return ha::SocketStatus::failed(ha::kDarwinEINPROGRESS, "Role of connection has already been determined");
}

ha::SocketStatus VLNSocketConnection::startSecuritySession(VLNSocketConnection& connection) {
  auto security = connection.securityDelegate();
  if (!security) return {};
  return security->startSecureSessionOnConnection(&connection);
}

ha::SocketStatus VLNSocketConnection::failAndClose(int code, std::string why) {
  // Closing takes the object's lock again, which works because the lock is recursive and the
  // failing read or write already holds it. The delegate therefore hears of the close before the
  // caller sees the failure.
  closeConnection();
  return ha::SocketStatus::failed(code, std::move(why));
}

// --- Plain accessors of the guarded fields

std::optional<std::string> VLNSocketConnection::host() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return hostString_;
}

std::string VLNSocketConnection::socketUsageContext() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return socketUsage_;
}

void VLNSocketConnection::setSocketUsageContext(std::string usage) {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  socketUsage_ = std::move(usage);
}

std::optional<std::string> VLNSocketConnection::auxDetails() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return auxDetails_;
}

void VLNSocketConnection::setAuxDetails(std::optional<std::string> details) {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  auxDetails_ = std::move(details);
}

std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> VLNSocketConnection::securityDelegate() const {
  if (!hasSecurityDelegate_.load()) return nullptr;  // the plain connection's every read and write asks
  // The returned shared_ptr keeps the layer alive for the caller's whole operation, even if
  // another thread replaces the delegate meanwhile.
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return securityDelegate_;
}

void VLNSocketConnection::setSecurityDelegate(std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> delegate) {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  securityDelegate_ = std::move(delegate);
  // Changed under the same monitor as the pointer, so the two cannot disagree once the monitor is
  // released.
  hasSecurityDelegate_ = securityDelegate_ != nullptr;
}

bool VLNSocketConnection::boundToDomainSocket() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  return domainSocketPath_.has_value();
}

// The answer depends on the role: a client gives the stored host string, an accepted connection
// gives the peer's socket path or numeric address, and a listener or an unused connection gives
// nothing.
std::optional<std::string> VLNSocketConnection::remoteAddressString() const {
  const uint32_t r = role_.load();
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  if (r == ha::kRoleClient.value) return hostString_;
  if (r != ha::kRoleServer.value) return std::nullopt;
  if (remoteClientPath_.sun_family == AF_UNIX) {
    // A path may fill sun_path completely without a terminating zero, so the length is bounded by
    // the array.
    return std::string(remoteClientPath_.sun_path,
                       strnlen(remoteClientPath_.sun_path, sizeof remoteClientPath_.sun_path));
  }
  if (remoteClientAddress_.sin6_family != AF_INET6) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &remoteClientAddress_.sin6_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

uint16_t VLNSocketConnection::remotePortNumber() const {
  // A client's port_ is the port at the remote end. An accepted connection has to take the peer's
  // port from the stored address, and reports 0 for a Unix-domain peer, which has none.
  if (role_.load() != ha::kRoleServer.value) return port_.load();
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  if (remoteClientAddress_.sin6_family != AF_INET6) return 0;
  return ntohs(remoteClientAddress_.sin6_port);
}

std::optional<std::string> VLNSocketConnection::localPrimaryAddressString() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  if (!listenerInfo_) return std::nullopt;
  return listenerInfo_->primaryAddress;
}

std::vector<std::string> VLNSocketConnection::localIPAddresses() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  if (!listenerInfo_) return {};
  return listenerInfo_->addresses;
}

std::optional<std::string> VLNSocketConnection::localHostNameString() const {
  std::lock_guard<std::mutex> g(fieldsMonitor_);
  if (!listenerInfo_) return std::nullopt;
  return listenerInfo_->hostName;
}

// --- Interrupts

void VLNSocketConnection::stopConnect() {
  // Outside a connect the request is dropped, so that it does not linger and cancel a later
  // attempt.
  if (connectInProgress_.load()) stopConnect_.store(true);
}

void VLNSocketConnection::abortIO() {
  if (!connected_.load()) return;
  // The flag must be set before the shutdown: the read that wakes up checks it to report an abort,
  // and would otherwise take the result for a close by the peer. No lock is taken, because the
  // blocked reader is holding it.
  abortIO_.store(true);
  interruptRead();
}

void VLNSocketConnection::interruptRead() {
  // On Linux, shutting the read side of a listening TCP socket ends its listening, so a listener
  // is left alone.
  if (role_.load() == ha::kRoleListener.value) return;
  const int fd = socketFD_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

// --- Reading

bool VLNSocketConnection::testReadDataAvailableWithTimeout(double seconds) {
  if (abortIO_.load()) return false;
  // The layer is asked first because it may already have taken the bytes off the socket. A poll
  // would then wait for data that is already here.
  if (auto security = securityDelegate(); security && security->dataAvailableOnConnection(this)) {
    return true;
  }
  return ha::waitForDescriptor(socketFD_.load(), POLLIN, seconds);
}

// Sleeps for the difference between the time the bytes should take at this rate and the time
// already spent. 1000 bytes at 4000 per second owe 0.25 s; if the transfer took 0.1 s, it sleeps
// 0.15 s. The rate must not be zero, which callers ensure by throttling only from 9 up.
void VLNSocketConnection::throttleSleep(uint64_t rate, size_t moved, std::chrono::steady_clock::time_point start) {
  const double owed = double(moved) / double(rate);
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (owed > spent) std::this_thread::sleep_for(std::chrono::duration<double>(owed - spent));
}

// Takes the lock, reads once from the layer or the socket, then sorts the result into bytes,
// nothing yet, or a failure that closes the connection. The count must be above zero: on a plain
// socket a zero-byte recv returns 0, which here means that the peer closed.
ha::SocketResult<size_t> VLNSocketConnection::readBytes(size_t count, void* buffer) {
  ObjectLock lock(*this);
  if (!connected_.load()) {
    return {0, ha::SocketStatus::failed(ha::kDarwinENOTSOCK, "Attempt to read from a non-connected socket")};
  }
  const uint64_t rate = throttleRx_.load();
  const bool throttled = rate >= 9;
  // Only a throttled transfer measures its time.
  const auto start = throttled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  // One call moves at most a quarter of a second's worth, for example 250 bytes at a rate of 1000.
  // This keeps the pause afterwards, which is slept with the lock held, to about a quarter of a
  // second.
  if (throttled) count = std::min<size_t>(count, std::max<uint64_t>(1, rate / 4));

  ssize_t k = -1;
  int linuxErrno = 0;
  if (!abortIO_.load()) {
    if (auto security = securityDelegate()) {
      k = security->readBytes(count, buffer, this);
    } else {
      do {
        k = ::recv(socketFD_.load(), buffer, count, 0);
      } while (k < 0 && errno == EINTR);
    }
    // Saved at once, before later calls can overwrite errno. It stays 0 when the abort flag kept
    // the read from running.
    linuxErrno = k < 0 ? errno : 0;
  }
  // Checked before the byte count: an abort that arrives during the read wins, and bytes just
  // received are not reported.
  if (abortIO_.load()) return {0, failAndClose(ha::kDarwinECONNABORTED, "Connection aborted.")};
  if (k > 0) {
    totalRxDataCount_ += k;
    stalled_.store(false);
    if (throttled) throttleSleep(rate, size_t(k), start);
    return {size_t(k), {}};
  }
  if (k < 0 && (linuxErrno == EAGAIN || linuxErrno == EWOULDBLOCK)) return {};
  if (k == 0 && securityDelegate()) return {};  // the layer has nothing decrypted yet
  // With a layer, an orderly end arrives as -1 with errno 0; on a plain socket it is a recv of 0.
  // The flag is set before closing, so a delegate told of the close can already ask for it.
  if (k == 0 || (linuxErrno == 0 && securityDelegate())) peerClosedOrderly_.store(true);
  // An orderly close has no errno of its own; callers only test for a failure.
  if (k == 0) return {0, failAndClose(ha::kDarwinECONNRESET, "Connection closed by peer (readBytes 0)")};
  // Callers expect Darwin numbers, which differ from Linux ones: ECONNRESET is 104 on Linux and 54
  // on Darwin. An orderly close by the layer has no errno, so it falls back to that code.
  const int code = ha::darwinErrno(linuxErrno);
  return {0, failAndClose(code != 0 ? code : ha::kDarwinECONNRESET, "Connection closed by peer (readBytes -1)")};
}

ha::SocketResult<std::optional<size_t>> VLNSocketConnection::moveBytesToPipe(int pipeWriteEnd, size_t count) {
  ObjectLock lock(*this);
  // An empty value with a good status tells the caller to use readBytes instead. A connection that
  // is not open also takes this way out, and readBytes then reports the error.
  if (securityDelegate() || throttleRx_.load() >= 9 || !connected_.load()) return {};
  ssize_t k = -1;
  int linuxErrno = 0;
  if (!abortIO_.load()) {
    do k = ::splice(socketFD_.load(), nullptr, pipeWriteEnd, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (k < 0 && errno == EINTR);
    linuxErrno = k < 0 ? errno : 0;
  }
  // The kernel cannot splice from this socket. No bytes were consumed, so the caller can fall back
  // to readBytes without losing any.
  if (k < 0 && (linuxErrno == EINVAL || linuxErrno == ENOSYS)) return {};
  if (abortIO_.load()) return {std::nullopt, failAndClose(ha::kDarwinECONNABORTED, "Connection aborted.")};
  if (k > 0) {
    totalRxDataCount_ += k;
    stalled_.store(false);
    return {size_t(k), {}};
  }
  // A zero is not the same as no value: zero means try again later, no value means this route
  // cannot be used.
  if (k < 0 && (linuxErrno == EAGAIN || linuxErrno == EWOULDBLOCK)) return {size_t(0), {}};
  if (k == 0) return {std::nullopt, failAndClose(ha::kDarwinECONNRESET, "Connection closed by peer (readBytes 0)")};
  const int code = ha::darwinErrno(linuxErrno);
  return {std::nullopt,
          failAndClose(code != 0 ? code : ha::kDarwinECONNRESET, "Connection closed by peer (readBytes -1)")};
}

// --- Writing

ha::SocketResult<size_t> VLNSocketConnection::writeBytes(size_t count, const void* buffer, bool moreFollows) {
  ObjectLock lock(*this);
  if (!connected_.load()) {
    return {0, ha::SocketStatus::failed(ha::kDarwinENOTSOCK, "Attempt to write to a non-connected socket")};
  }
  const uint64_t rate = throttleTx_.load();
  const bool throttled = rate >= 9;
  // Only a throttled transfer measures its time.
  const auto start = throttled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (throttled) count = std::min<size_t>(count, std::max<uint64_t>(1, rate / 4));
  // Called after the throttle cap, so the observer sees the size really asked of the socket or
  // layer, not the caller's original count.
  if (auto observer = ha::gWriteObserver.load()) observer(this, count, moreFollows);

  ssize_t k = -1;
  int linuxErrno = 0;
  if (!abortIO_.load()) {
    if (auto security = securityDelegate()) {
      k = security->writeBytes(count, buffer, this);
    } else {
      do {
        k = ::send(socketFD_.load(), buffer, count, MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
      } while (k < 0 && errno == EINTR);
    }
    linuxErrno = k < 0 ? errno : 0;
  }
  const bool aborted = abortIO_.load();
  if (!aborted && k > 0) {
    totalTxDataCount_ += k;
    stalled_.store(false);
    if (throttled) throttleSleep(rate, size_t(k), start);
    return {size_t(k), {}};
  }
  // No room is not a failure: the value is 0 with a good status, and the caller decides how long
  // to keep trying.
  if (!aborted && (k == 0 || linuxErrno == EAGAIN || linuxErrno == EWOULDBLOCK)) return {};
  const int code = aborted ? ha::kDarwinECONNABORTED : ha::darwinErrno(linuxErrno);
  return {0, failAndClose(code != 0 ? code : ha::kDarwinEPIPE, "Connection closed by peer (writeBytes)")};
}

void VLNSocketConnection::waitWritable(double seconds) {
  if (securityDelegate()) return;  // the layer decides itself what it waits for
  // Capped at one second so that a writer returns to its loop often enough to notice an abort or a
  // time-out. With a stall threshold of 10 s it still waits at most 1 s at a time. The result is
  // not needed, since the next write finds out.
  ha::waitForDescriptor(socketFD_.load(), POLLOUT, std::clamp(seconds, 0.001, 1.0));
}

// Holds the lock for the whole loop, so that bytes of another thread's write cannot land in the
// middle. An empty span succeeds without touching the socket. After a failure, part of the bytes
// may already have gone out.
ha::SocketStatus VLNSocketConnection::writeData(std::span<const uint8_t> bytes, bool moreFollows) {
  ObjectLock lock(*this);
  transmissionStallTimeStamp_.reset();
  size_t offset = 0;
  while (offset < bytes.size()) {
    auto written = writeBytes(bytes.size() - offset, bytes.data() + offset, moreFollows);
    if (!written) return std::move(written.status);
    if (written.value > 0) {
      offset += written.value;
      // Any progress restarts the silence clock, so a slow transfer that keeps moving does not
      // time out however long it takes.
      transmissionStallTimeStamp_.reset();
      stalled_.store(false);
      continue;
    }
    if (auto waited = waitOutWriteStall(); !waited) return waited;
  }
  return {};
}

// The first call after progress only notes the time; later calls measure the silence from there.
// With the default settings the connection counts as stalled after 10 s and the write fails after
// 120 s. The time-out returns a failure but does not close the connection.
ha::SocketStatus VLNSocketConnection::waitOutWriteStall() {
  const auto now = std::chrono::steady_clock::now();
  if (!transmissionStallTimeStamp_) {
    transmissionStallTimeStamp_ = now;
  } else {
    const double silent = std::chrono::duration<double>(now - *transmissionStallTimeStamp_).count();
    if (silent > stallThreshold()) stalled_.store(true);
    if (silent > transmissionTimeout())
      return ha::SocketStatus::failed(ha::kDarwinETIMEDOUT, "Timeout while sending data");
    checkForStallOnWrite();
  }
  // A write that moved nothing waits for room instead of spinning.
  waitWritable(stallThreshold());
  return {};
}

ha::SocketResult<VLNSocketConnection::FileSend> VLNSocketConnection::sendFileRange(int fd, uint64_t offset,
                                                                                   size_t count) {
  ObjectLock lock(*this);
  if (securityDelegate() || throttleTx_.load() >= 9 || !connected_.load()) return {FileSend::NotUsable, {}};
  transmissionStallTimeStamp_.reset();
  // The kernel sends at most this much per call.
  constexpr size_t kLargestSend = 0x7ffff000;
  // sendfile reads from this position and advances it itself, leaving the descriptor's own file
  // offset untouched. A partial send therefore continues at the right place.
  off_t at = off_t(offset);
  size_t sent = 0;
  while (sent < count) {
    const size_t ask = std::min(count - sent, kLargestSend);
    if (auto observer = ha::gWriteObserver.load()) observer(this, ask, false);
    ssize_t k = -1;
    int linuxErrno = 0;
    if (!abortIO_.load()) {
      do k = ::sendfile(socketFD_.load(), fd, &at, ask);
      while (k < 0 && errno == EINTR);
      linuxErrno = k < 0 ? errno : 0;
    }
    // Falling back is possible only while nothing was sent: the caller writes the range from its
    // beginning, so bytes already out would be sent twice.
    if (k < 0 && sent == 0 && (linuxErrno == EINVAL || linuxErrno == ENOSYS)) return {FileSend::NotUsable, {}};
    if (abortIO_.load())
      return {FileSend::Sent, failAndClose(ha::kDarwinECONNABORTED, "Connection closed by peer (sendFileRange)")};
    if (k > 0) {
      sent += size_t(k);
      totalTxDataCount_ += k;
      transmissionStallTimeStamp_.reset();
      stalled_.store(false);
      continue;
    }
    // At least one byte was asked for, so 0 means the end of the file. The peer expects the
    // announced number of bytes, and the stream cannot be continued correctly without them.
    if (k == 0) {
      return {FileSend::Sent,
              failAndClose(ha::kDarwinEIO, "The file ended before the bytes announced for it were sent")};
    }
    if (linuxErrno != EAGAIN && linuxErrno != EWOULDBLOCK) {
      const int code = ha::darwinErrno(linuxErrno);
      return {FileSend::Sent,
              failAndClose(code != 0 ? code : ha::kDarwinEPIPE, "Connection closed by peer (sendFileRange)")};
    }
    if (auto waited = waitOutWriteStall(); !waited) return {FileSend::Sent, std::move(waited)};
  }
  return {FileSend::Sent, {}};
}

// Walks the range window by window and hands each piece to writeData, which brings its stall and
// time-out handling. For 300 MiB from offset 300 MiB, the first pass maps the window at 256 MiB
// and sends from 44 MiB inside it up to 512 MiB; the second maps the window at 512 MiB and sends
// up to 600 MiB.
ha::SocketResult<VLNSocketConnection::FileSend> VLNSocketConnection::sendMappedFileRange(int fd, uint64_t offset,
                                                                                         size_t count) {
  ObjectLock lock(*this);
  if (securityDelegate() || throttleTx_.load() >= 9 || !connected_.load()) return {FileSend::NotUsable, {}};
  struct stat status {};
  // The size check below relies on st_size, which gives the length of the contents for a regular
  // file.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {FileSend::NotUsable, {}};
  if (uint64_t(status.st_size) < offset + count)
    return {FileSend::Sent, failAndClose(ha::kDarwinEIO, "The file ended before the bytes announced for it were sent")};
  // A window at a time, kept from one send to the next: a client reading a file in blocks
  // maps each window once instead of once a block (mmap, and munmap with its TLB shootdown,
  // were a tenth of the agent's time for 4 MiB blocks). Each send populates its own pages
  // first, in one call (faulting them in as the send walks them was less steady). A file
  // cut short meanwhile loses its pages from every mapping: the send fails in the kernel
  // (EFAULT), and a file written meanwhile shows its new bytes, as a fresh mapping would.
  // A 4 MiB block costs 1-2 ms over loopback here, nearly all of it the send; the calls
  // around it (fstat, the populate, the header's send) are a few percent, and the populate
  // is cheap because the page cache's large folios map by PMD (two entries for 4 MiB). A
  // cache-hot source (the same 4 MiB each time, as a trial) gained up to a tenth, but reading
  // the next block ahead into the caches (pread through 64 KiB) lost 30-40% on this thread
  // and 13-19% on a thread of its own, and an 8 MiB SO_SNDBUF gained nothing.
  constexpr uint64_t kWindow = uint64_t(256) << 20;
  uint64_t at = offset;
  const uint64_t end = offset + count;
  while (at < end) {
    // Rounds down to a window boundary. The mask works because the window size is a power of two,
    // and the result is also page-aligned, as mmap requires of a file offset.
    const uint64_t start = at & ~(kWindow - 1);
    // The file is recognised by device and inode, because a descriptor number can be reused for
    // another file. The kept mapping holds the file, so its inode number cannot pass to a new file
    // meanwhile.
    if (!kept_.base || kept_.device != status.st_dev || kept_.inode != status.st_ino || kept_.start != start) {
      releaseKeptMapping();
      // Maps the full window even where the file ends sooner. The size check above keeps the send
      // within the file's length as it was then.
      void* mapped = ::mmap(nullptr, size_t(kWindow), PROT_READ, MAP_SHARED, fd, off_t(start));
      if (mapped == MAP_FAILED) {
        // Nothing sent yet: the caller writes the bytes itself. Past that, the reply is cut.
        if (at == offset) return {FileSend::NotUsable, {}};
        return {FileSend::Sent, failAndClose(ha::kDarwinEIO, "The file could not be mapped to send the rest of its bytes")};
      }
      kept_ = {status.st_dev, status.st_ino, start, size_t(kWindow), mapped};
    }
    const uint64_t stop = std::min(end, start + kWindow);
    auto* window = static_cast<const uint8_t*>(kept_.base);
    // madvise needs a page-aligned start, so the position is rounded down to its page: 10000 bytes
    // into the window becomes 8192.
    const uint64_t page = (at - start) & ~uint64_t(4095);
    // Fails past the file's end (cut short): the send says so.
    (void)::madvise(const_cast<uint8_t*>(window) + page, size_t(stop - start - page), MADV_POPULATE_READ);
    auto written = writeData(std::span<const uint8_t>(window + (at - start), stop - at));
    if (!written) return {FileSend::Sent, std::move(written)};
    at = stop;
  }
  return {FileSend::Sent, {}};
}

void VLNSocketConnection::releaseKeptMapping() {
  ObjectLock lock(*this);
  if (kept_.base) ::munmap(kept_.base, kept_.length);
  // Clearing the whole record also forgets the file's identity, so the next mapped send makes a
  // new mapping.
  kept_ = {};
}

ha::SocketStatus VLNSocketConnection::writeString(std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  // Works on bytes, not characters: a letter that takes two bytes in UTF-8 becomes two question
  // marks. The length in bytes does not change.
  for (char c : text) ascii.push_back(uint8_t(c) < 0x80 ? c : '?');
  return writeData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ascii.data()), ascii.size()));
}

// --- Closing

void VLNSocketConnection::closeConnection() {
  // Must come before the lock: a thread blocked in a read holds that lock, and without the abort
  // this call would wait until the read ended by itself.
  abortIO();
  ObjectLock lock(*this);
  closeLocked();
}

// The caller must hold the object's lock. The delegate and the security layer are called while the
// socket is still open; then the descriptor goes, the state is cleared, and the delegate is told
// last. The port, host string and peerClosedOrderly_ survive for whoever asks afterwards.
void VLNSocketConnection::closeLocked() {
  releaseKeptMapping();
  // Already closed, so a repeated close sends no delegate events. The abort flag is cleared so
  // that it cannot fail the next use of this object.
  if (!connected_.load() && socketFD_.load() < 0) {
    abortIO_.store(false);
    return;
  }
  auto* d = socketDelegate();
  if (d) d->willCloseConnection(this);
  if (auto security = securityDelegate()) security->endSecureSessionOnConnection(this);
  // The member becomes -1 before the close, so a thread that loads it afterwards does not act on a
  // number the system may have given to another file.
  ha::closeDescriptor(socketFD_.exchange(-1));
  std::optional<std::string> unixListenerPath;
  {
    std::lock_guard<std::mutex> g(fieldsMonitor_);
    listenerInfo_.reset();
    // Needs role_ as it was, so it must run before the role is cleared. Accepted connections are
    // copies that may carry the same path, and their closing must leave the listener's file in
    // place.
    if (role_.load() == ha::kRoleListener.value && domainSocketPath_) unixListenerPath = domainSocketPath_;
    domainSocketPath_.reset();
  }
  transmissionStallTimeStamp_.reset();
  totalRxDataCount_ = 0;
  totalTxDataCount_ = 0;
  if (unixListenerPath) ::unlink(unixListenerPath->c_str());
  listening_ = false;
  role_ = 0;
  stalled_ = false;
  connected_ = false;
  abortIO_ = false;
  if (d) d->didCloseConnection(this);
}

// --- Reclaim

void VLNSocketConnection::assimilateConnection(VLNSocketConnection& other) {
  if (&other == this) return;
  abortIO();
  ha::ObjectPairLock both(*this, other);
  // The abort was only meant to free the lock from a read in progress. Left set, it would fail the
  // first read on the socket taken over.
  abortIO_ = false;
  releaseKeptMapping();
  other.releaseKeptMapping();
  if (auto security = securityDelegate()) security->endSecureSessionOnConnection(this);
  const int mine = socketFD_.load();
  // If both objects hold the same descriptor number, closing it here would close the very socket
  // being taken over.
  if (mine >= 0 && mine != other.socketFD_.load()) ha::closeDescriptor(mine);
  {
    std::lock_guard<std::mutex> g(fieldsMonitor_);
    // A listener's socket file goes now, because its path is about to be replaced and could not be
    // found afterwards.
    if (role_.load() == ha::kRoleListener.value && domainSocketPath_) ::unlink(domainSocketPath_->c_str());
  }
  socketFD_ = other.socketFD_.exchange(-1);
  role_ = other.role_.load();
  port_ = other.port_.load();
  connected_ = other.connected_.load();
  listening_ = other.listening_.load();
  stalled_ = other.stalled_.load();
  maxReadDataSize_ = other.maxReadDataSize_.load();
  transmissionTimeout_ = other.transmissionTimeout_.load();
  stallThreshold_ = other.stallThreshold_.load();
  connectionTimeout_ = other.connectionTimeout_.load();
  connectionRetries_ = other.connectionRetries_.load();
  allowMultipleConnections_ = other.allowMultipleConnections_.load();
  useDelayedAck_ = other.useDelayedAck_.load();
  pendingConnectionLimit_ = other.pendingConnectionLimit_.load();
  largeSocketBuffers_ = other.largeSocketBuffers_.load();
  throttleRx_ = other.throttleRx_.load();
  throttleTx_ = other.throttleTx_.load();
  // Added rather than replaced, so the totals continue across the takeover: 1000 bytes here and
  // 200 there give 1200.
  totalRxDataCount_ += other.totalRxDataCount_.load();
  totalTxDataCount_ += other.totalTxDataCount_.load();
  other.connected_ = false;
  other.listening_ = false;
  other.role_ = 0;

  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> security;
  {
    // Locks both monitors together without risk of deadlock, even if another thread wants the same
    // two in the opposite order.
    std::scoped_lock g(fieldsMonitor_, other.fieldsMonitor_);
    hostString_ = other.hostString_;
    socketUsage_ = other.socketUsage_;
    auxDetails_ = other.auxDetails_;
    endingError_ = other.endingError_;
    listenerInfo_ = other.listenerInfo_;
    remoteClientAddress_ = other.remoteClientAddress_;
    remoteClientPath_ = other.remoteClientPath_;
    domainSocketPath_ = std::move(other.domainSocketPath_);
    // Moving from an optional leaves it holding an emptied string, so it needs the reset to count
    // as having no path.
    other.domainSocketPath_.reset();
    security = std::move(other.securityDelegate_);
    other.securityDelegate_.reset();
    other.hasSecurityDelegate_ = false;
    securityDelegate_ = security;
    hasSecurityDelegate_ = security != nullptr;
  }
  // Called after the monitors are released: they are not recursive, and a layer that asked this
  // connection for a guarded field would otherwise block on its own thread.
  if (security) security->setSessionConnection(this);
}
