#pragma once
// The listening side of a command server: its thread, which accepts clients and applies the
// admission rules before login (descriptor reserve, limits per source), and the registry of
// the sessions it started. A listening VLNCommandServerConnection makes one at construction;
// an accepted connection has none.
//
// Ownership: the listener thread refers to its server only weakly and holds it for one pass
// at a time, so the owner's release destroys the server (which stops it) while the thread
// runs. The registry owns the live command connections; their threads see the server weakly.
//
// Locks: the registry monitor (2. in command_server_connection.h) guards the registry only;
// the admission monitor after it guards the limits before login.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/descriptor_reserve.h"
#include "net/pre_login_admission.h"
#include "net/session_reclaim.h"
#include "net/socket_status.h"

class VLNCommandServerConnection;

namespace ha {

class CommandListener {
 public:
  using Server = VLNCommandServerConnection;
  using Clock = std::chrono::steady_clock;
  // Sessions that have not yet ended, shared with their threads and the keeper of closed
  // sessions. A session ends after its last use of its connection and of the delegate.
  struct LiveSessions {
    std::atomic<int> count{0};
  };

  // Not copyable (it holds a thread and a mutex).
  explicit CommandListener(Server& server) : server_(server) {}

  // Starts the listener thread on the server's listening socket; false when it cannot.
  SocketStatus start();
  // No more accepts, every session told to stop and waited for, then the listener thread,
  // until `deadline` (past it: the server's stop time-out).
  void stop(Clock::time_point deadline);
  // The server's last steps once no listener pass can reach it any more: its thread ends.
  void finish();
  bool started() const { return started_.load(); }
  bool threadRunning() const { return threadRunning_.load(); }

  // --- Registry: the live command connections, in registration order.
  int sessionCount() const;
  std::vector<std::shared_ptr<Server>> sessions() const;
  void remove(const Server* connection);
  void tellAllSessionsToStop();

  // --- Admission before login: set before the server starts; nothing lifts them.
  void setPreLoginLimits(std::optional<PreLoginLimits> limits);
  std::shared_ptr<PreLoginAdmission> preLoginAdmission() const;
  // Connections closed at once because descriptors ran short (descriptor_reserve.h).
  uint64_t refusedForDescriptors() const { return descriptorReserve_.refused(); }

 private:
  struct ThreadState;  // shared with the listener thread, which may outlive this object

  static void threadMain(std::weak_ptr<Server> weak, std::shared_ptr<ThreadState> state);
  bool threadExited() const;
  void threadStarted();
  void threadFinished();
  void tellThreadToStop();
  Clock::duration sleepPeriod() const;
  void pass(int& exceptionsInARow);
  // False when the new connection is beyond its source's limit before login (it is then
  // closed); it may take the place of an older connection that has not logged in.
  bool admitBeforeLogin(Server& accepted);
  // Registered before its thread exists, so that a stop never misses a starting session.
  bool startSession(const std::shared_ptr<Server>& accepted);
  void add(const std::shared_ptr<Server>& connection);
  std::shared_ptr<LiveSessions> liveSessions();

  Server& server_;
  std::atomic<bool> started_{false};  // a listener keeps its registry after it closes
  std::atomic<bool> threadRunning_{false};
  std::atomic<bool> acceptsConnections_{false};
  std::atomic<bool> threadShouldStop_{false};
  std::atomic<bool> finished_{false};
  std::shared_ptr<ThreadState> state_;
  std::thread thread_;
  std::atomic<std::thread::id> threadID_{};

  mutable Mutex registryMonitor_ ACQUIRED_BEFORE(SessionReclaim::monitor_);
  std::vector<std::shared_ptr<Server>> sessions_ GUARDED_BY(registryMonitor_);
  // Stopping: newcomers are told to stop at once.
  bool registryClosed_ GUARDED_BY(registryMonitor_) = false;
  std::shared_ptr<LiveSessions> liveSessions_ GUARDED_BY(registryMonitor_);

  mutable Mutex admissionMonitor_ ACQUIRED_AFTER(registryMonitor_);
  std::shared_ptr<PreLoginAdmission> preLoginAdmission_ GUARDED_BY(admissionMonitor_);
  DescriptorReserve descriptorReserve_;
};

}  // namespace ha
