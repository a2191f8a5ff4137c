#pragma once
// VLNSocketConnection: one stream socket (TCP over IPv6 or IPv4, or Unix-domain) in one of
// three roles: listener ("lsnr"), accepted connection ("serv") or client ("clnt").
//
// It owns the socket, tells its delegate about connection events, and reads and writes with
// stall detection, time-outs, optional throttling and an optional security delegate that
// sits between it and the socket. Every call that can fail returns how it ended (a Darwin
// code and a reason, ha::SocketStatus) to its caller: the connection keeps no error.
//
// Every descriptor is close-on-exec; sends never raise SIGPIPE (MSG_NOSIGNAL, and the signal
// is ignored process-wide); waits use poll. Every operation that touches the socket holds
// the object's recursive thread lock; abortIO and stopConnect only set flags, so that another
// thread can interrupt a read, write or connect in progress.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/fourcc.h"
#include "base/vlb_object.h"
#include "net/socket_status.h"

class VLNSocketConnection;

// Connection events; every method is optional.
class VLNSocketConnectionDelegateProtocol : public virtual ha::VLBObjectDelegate {
 public:
  // After a successful accept (on the listener's delegate, with the new connection) and
  // after a successful client connect.
  virtual void establishedConnection(VLNSocketConnection* /*connection*/) {}
  // Around closing a connection that has a socket.
  virtual void willCloseConnection(VLNSocketConnection* /*connection*/) {}
  virtual void didCloseConnection(VLNSocketConnection* /*connection*/) {}
};

// A layer (TLS) between the connection and its socket. When a connection has one, every
// read and write goes through it.
class VLNSocketConnectionSecurityDelegateProtocol {
 public:
  virtual ~VLNSocketConnectionSecurityDelegateProtocol() = default;

  // The delegate of a copy of the connection.
  virtual std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> copy() const = 0;
  virtual bool secureSessionIsValid() const = 0;
  // Runs the handshake on the connection's socket.
  virtual ha::SocketStatus startSecureSessionOnConnection(VLNSocketConnection* connection) = 0;
  virtual void endSecureSessionOnConnection(VLNSocketConnection* connection) = 0;
  virtual void setSessionConnection(VLNSocketConnection* connection) = 0;
  // Bytes moved (> 0); 0 when nothing can move now; -1 on failure or end of stream, with
  // errno set to the Linux error (0 for an orderly close).
  virtual ssize_t readBytes(size_t count, void* buffer, VLNSocketConnection* connection) = 0;
  // Decrypted bytes are waiting inside the layer.
  virtual bool dataAvailableOnConnection(VLNSocketConnection* connection) = 0;
  [[nodiscard]] virtual ssize_t writeBytes(size_t count, const void* buffer, VLNSocketConnection* connection) = 0;
};

namespace ha {

inline constexpr FourCC kRoleListener("lsnr");
inline constexpr FourCC kRoleServer("serv");
inline constexpr FourCC kRoleClient("clnt");

// Longest Unix-domain socket path plus its terminating zero, as the client platform counts.
inline constexpr size_t kDomainSocketPathCapacity = 104;

// Binds a Unix-domain socket at `path` only inside a parent folder that this user owns with
// mode 0755, under a sticky root-owned grandparent (/tmp, /run/...), so that nobody else can
// swap the path under us. 0 or a Darwin error number; every refusal is logged.
[[nodiscard]] int safeBindUnixDomainSocket(int fd, const std::string& path);

// Test hook: every socket write of the process (bytes asked for, and whether they wait for
// more, see writeBytes) is reported here when set.
using SocketWriteObserver = void (*)(const VLNSocketConnection* connection, size_t bytes, bool moreFollows);
void setSocketWriteObserver(SocketWriteObserver observer);

}  // namespace ha

class VLNSocketConnection : public VLBObject {
 public:
  VLNSocketConnection();
  ~VLNSocketConnection() override;

  // A copy with all settings, the usage, a copy of the security delegate and the listener
  // information; no socket, no role, no error and every state flag clear.
  std::shared_ptr<VLBObject> copy() const override;

  // --- Class operations
  // True when an IPv6 (or, without IPv6, IPv4) TCP socket cannot bind to the port; false
  // also when no socket could be made.
  static bool testPortInUse(uint16_t port);
  // The process-wide monitor that serializes every listen operation (a range's test of a
  // port and its listen on it are one step). Static: it orders the listens of all sockets.
  static std::mutex& startupMutex();

  // --- Roles
  // Dual-stack TCP listener on the port (0: the system chooses; the result is in port()).
  ha::SocketStatus startListeningOnPort(uint16_t port);
  // The first free port of [first, first + count); none free: 48.
  ha::SocketStatus startListeningOnPortInRange(uint16_t first, uint16_t count);
  ha::SocketStatus startListeningOnDomainSocketAtPath(const std::string& path);
  // One pending connection as a copy of this listener, or null: a success when nothing is
  // pending or the system reported a transient failure, a failure otherwise.
  ha::SocketResult<std::shared_ptr<VLNSocketConnection>> acceptNewConnection();
  ha::SocketStatus connectToHost(const std::string& host, uint16_t port);
  ha::SocketStatus connectToDomainSocketAtPath(const std::string& path);
  // Numeric address text of the host (paths and numeric addresses unchanged), or nothing.
  std::optional<std::string> resolveServerAddress(const std::string& host);
  virtual void closeConnection();
  void stopConnect();
  // Gives up the I/O in progress or the next one: it fails with 53 and closes the
  // connection. A read blocked on the socket returns at once (see interruptRead).
  void abortIO();
  // Shuts the socket's read side, so that a read blocked on it, or the next one, returns at
  // once: for a connection that is to read no more (an abort, a stop). Writes still go out.
  void interruptRead();
  // Takes over the other connection's socket and state (reclaim of a session).
  virtual void assimilateConnection(VLNSocketConnection& other);

  // --- I/O
  // False also once an abort was asked for: the next read says so.
  virtual bool testReadDataAvailableWithTimeout(double seconds);
  // Bytes read (> 0), 0 when nothing is there now, or the failure (the connection closes).
  ha::SocketResult<size_t> readBytes(size_t count, void* buffer);
  // Bytes written (> 0), 0 when nothing could move now, or the failure (the connection
  // closes). `moreFollows`: the caller writes more at once, so that a plain socket holds
  // these bytes back to go out with the next ones (MSG_MORE) instead of alone.
  ha::SocketResult<size_t> writeBytes(size_t count, const void* buffer, bool moreFollows = false);
  // Writes every byte, or fails.
  ha::SocketStatus writeData(std::span<const uint8_t> bytes, bool moreFollows = false);
  ha::SocketStatus writeString(std::string_view text);
  // Sends `count` bytes of the file `fd` from `offset` as writeData would, with sendfile(2):
  // the kernel hands the file's pages to the socket without a copy through this process.
  // Only on a plain, unthrottled socket; NotUsable (nothing sent) elsewhere and when the
  // kernel cannot send from that file, and the caller writes the bytes itself. A file that
  // ends before `count` bytes fails the write (the connection closes).
  enum class FileSend { Sent, NotUsable };
  ha::SocketResult<FileSend> sendFileRange(int fd, uint64_t offset, size_t count);
  // The same sent from a read-only mapping of the range: the socket copies the file's
  // cached pages once, where a read and a send copy them twice. A file cut short while
  // they go out fails the send inside the kernel (EFAULT), never with a signal here: only
  // the kernel touches the mapping, which is why a secure socket is NotUsable. The file is
  // mapped a window of 256 MiB at a time, and the window is kept for the next send of the
  // same file (a client reading a file in blocks); releaseKeptMapping lets it go.
  ha::SocketResult<FileSend> sendMappedFileRange(int fd, uint64_t offset, size_t count);
  // Unmaps the window sendMappedFileRange kept, if any: a kept window holds its file open,
  // so it goes with the first reply that is not a mapped one (the reply to the fork's
  // close, say) and with the connection.
  void releaseKeptMapping();
  // Moves up to `count` received bytes into the pipe `pipeWriteEnd` as readBytes reads them
  // (splice(2): the kernel hands the socket's pages to the pipe without a copy), never
  // waiting for room in the pipe. The bytes moved (0 when nothing came or the pipe is
  // full); nothing moved and no value on a socket where it cannot be used (a secure or
  // throttled one); a failure closes the connection, as readBytes does.
  ha::SocketResult<std::optional<size_t>> moveBytesToPipe(int pipeWriteEnd, size_t count);
  // Called by writeData while a write stalls below the time-out.
  virtual void checkForStallOnWrite() {}

  // --- Listener information
  void refreshListenerIPInfo();
  std::optional<std::string> localPrimaryAddressString() const;
  std::vector<std::string> localIPAddresses() const;
  std::optional<std::string> localHostNameString() const;

  // The peer ended the connection with an orderly close (its FIN, or the secure layer's
  // close notice) rather than a reset or an error.
  bool peerClosedOrderly() const { return peerClosedOrderly_.load(); }
  // What ended the connection's work, set once by its owner when it stops using it (the
  // command session's loop) for whoever hears of the end last; nothing: a stop. No socket
  // call reads or writes it.
  std::optional<ha::Error> endingError() const;
  void setEndingError(std::optional<ha::Error> error);

  // --- State
  ha::FourCC role() const { return ha::FourCC(role_.load()); }
  std::optional<std::string> host() const;
  uint16_t port() const { return port_.load(); }
  int socket() const { return socketFD_.load(); }
  bool connected() const { return connected_.load(); }
  void setConnected(bool value) { connected_.store(value); }
  bool listening() const { return listening_.load(); }
  bool stalled() const { return stalled_.load(); }
  void setStalled(bool value) { stalled_.store(value); }
  bool abortIORequested() const { return abortIO_.load(); }
  bool connectInProgress() const { return connectInProgress_.load(); }
  int64_t totalReceivedDataCount() const { return totalRxDataCount_.load(); }
  int64_t totalTransmittedDataCount() const { return totalTxDataCount_.load(); }
  std::optional<std::string> remoteAddressString() const;
  uint16_t remotePortNumber() const;
  bool boundToDomainSocket() const;

  // --- Settings
  std::string socketUsageContext() const;
  void setSocketUsageContext(std::string usage);
  int maxReadDataSize() const { return maxReadDataSize_.load(); }
  virtual void setMaxReadDataSize(int size) { maxReadDataSize_.store(size); }
  double transmissionTimeout() const { return transmissionTimeout_.load(); }
  void setTransmissionTimeout(double seconds) { transmissionTimeout_.store(seconds); }
  double stallThreshold() const { return stallThreshold_.load(); }
  void setStallThreshold(double seconds) { stallThreshold_.store(seconds); }
  double connectionTimeout() const { return connectionTimeout_.load(); }
  void setConnectionTimeout(double seconds) { connectionTimeout_.store(seconds); }
  int connectionRetries() const { return connectionRetries_.load(); }
  void setConnectionRetries(int retries) { connectionRetries_.store(retries); }
  bool allowMultipleConnections() const { return allowMultipleConnections_.load(); }
  void setAllowMultipleConnections(bool value) { allowMultipleConnections_.store(value); }
  bool useDelayedACK() const { return useDelayedAck_.load(); }
  int pendingConnectionLimit() const { return pendingConnectionLimit_.load(); }
  void setPendingConnectionLimit(int limit) { pendingConnectionLimit_.store(limit); }
  bool largeSocketBuffers() const { return largeSocketBuffers_.load(); }
  void setLargeSocketBuffers(bool value) { largeSocketBuffers_.store(value); }
  // Bytes per second; below 9 means no limit.
  uint64_t throttleRx() const { return throttleRx_.load(); }
  void setThrottleRx(uint64_t rate) { throttleRx_.store(rate); }
  std::optional<std::string> auxDetails() const;
  void setAuxDetails(std::optional<std::string> details);
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> securityDelegate() const;
  virtual void setSecurityDelegate(std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> delegate);

 protected:
  VLNSocketConnection(const VLNSocketConnection& source);

  VLNSocketConnectionDelegateProtocol* socketDelegate() const { return socketDelegate_.load(); }
  void delegateChanged() override;
  // Called on a new descriptor of a connected socket (accepted or client), under the lock.
  virtual void configureConnectedSocket(int /*fd*/) {}

 private:
  struct ListenerInfo {
    std::string hostName;
    std::string primaryAddress;
    std::vector<std::string> addresses;
  };

  // Starts the connection's security layer, if it has one.
  static ha::SocketStatus startSecuritySession(VLNSocketConnection& connection);
  // 36 when the connection already listens or is connected.
  ha::SocketStatus refuseWhenRoleIsSet() const;
  ha::SocketStatus listenOnTcpSocket(uint16_t port);
  // startListeningOnPort's work, with startupMutex() held by the caller.
  ha::SocketStatus listenOnPortWithMonitorHeld(uint16_t port);
  int createListenerSocket(int family);
  ha::SocketStatus connectTcpAttempt(const std::string& address, uint16_t port);
  bool waitForConnect(int fd, double& budget);
  ha::SocketStatus finishClientConnect(int fd, uint16_t port, const std::string& host,
                                       std::optional<std::string> domainPath);
  // Large buffers double the system's sizes (TCP: only beyond what auto-tuning reaches, see
  // socket_buffers.h); without them a Unix-domain socket grows its buffers in steps.
  void setSocketBuffers(int fd, bool domainSocket);
  // Throttle pause after moving `moved` bytes at `rate`, since `start`.
  static void throttleSleep(uint64_t rate, size_t moved, std::chrono::steady_clock::time_point start);
  // Waits up to the stall threshold (at most 1 s) for the socket to take more bytes.
  void waitWritable(double seconds);
  // After a write that moved nothing: notes the stall and waits for room; fails once the
  // silence passed the time-out.
  ha::SocketStatus waitOutWriteStall();
  // Closes the connection after a failed read or write and gives the failure back.
  ha::SocketStatus failAndClose(int code, std::string why);
  void closeLocked();

  std::atomic<VLNSocketConnectionDelegateProtocol*> socketDelegate_{nullptr};  // the delegate's protocol
  std::atomic<int> socketFD_{-1};
  std::atomic<uint32_t> role_{0};
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> abortIO_{false};
  std::atomic<bool> stopConnect_{false};
  std::atomic<bool> connectInProgress_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> peerClosedOrderly_{false};
  std::atomic<int64_t> totalRxDataCount_{0};
  std::atomic<int64_t> totalTxDataCount_{0};

  std::atomic<int> maxReadDataSize_{65536};
  std::atomic<double> transmissionTimeout_{120.0};
  std::atomic<double> stallThreshold_{10.0};
  std::atomic<double> connectionTimeout_{30.0};
  std::atomic<int> connectionRetries_{1};
  std::atomic<bool> allowMultipleConnections_{false};
  std::atomic<bool> useDelayedAck_{false};
  std::atomic<int> pendingConnectionLimit_{5};
  std::atomic<bool> largeSocketBuffers_{false};
  std::atomic<uint64_t> throttleRx_{0};
  std::atomic<uint64_t> throttleTx_{0};
  bool acceptBackingOff_ = false;  // under the lock: EMFILE was logged already
  // The window of a file that sendMappedFileRange mapped last, under the lock.
  struct KeptMapping {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t start = 0;  // the window's place in the file
    size_t length = 0;
    void* base = nullptr;
  };
  KeptMapping kept_;

  // Strings, the ending error and the security delegate are read from other threads without the
  // thread lock, so they have a small monitor of their own, never held across calls out.
  mutable std::mutex fieldsMonitor_;
  std::string socketUsage_ = "vellclient";
  std::optional<std::string> auxDetails_;
  std::optional<std::string> hostString_;
  std::optional<std::string> domainSocketPath_;
  std::optional<ha::Error> endingError_;
  // Mirrors securityDelegate_ (written under the monitor), so that the common "no layer"
  // answer needs no lock.
  std::atomic<bool> hasSecurityDelegate_{false};
  std::optional<ListenerInfo> listenerInfo_;
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> securityDelegate_;
  sockaddr_in6 remoteClientAddress_{};
  sockaddr_un remoteClientPath_{};
  std::optional<std::chrono::steady_clock::time_point> transmissionStallTimeStamp_;
};
