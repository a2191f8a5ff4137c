/*
 * Sends named notifications with their string pairs as signals on the system bus, and hands
 * received ones to observers on the run loops they chose. Sending and listening use separate
 * connections: posting callers share one under sendMutex, while the other belongs to a thread
 * started for the first observer. That thread waits on the bus and on an eventfd that tells it to
 * stop, compares each signal's name with the observer table and posts a task for each match.
 * observersMutex guards the table between that thread and the callers that add or remove entries.
 */
#include "platform/distributed_notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/console_log.h"
#include "platform/run_loop.h"

namespace ha {
namespace {

constexpr const char* kPath = "/org/halvoagent/Notifications";
// Root posts on an interface of its own, which the bus policy (packaging/dbus/) lets only
// root send on: an observer then knows the sender is root without asking the bus about a
// sender that may already have exited (the agent posts its abnormal exit, then exits).
constexpr const char* kInterface = "org.halvoagent.Notification";
constexpr const char* kRootInterface = "org.halvoagent.RootNotification";
constexpr const char* kMember = "Posted";

// Opens a new connection on each call, which the caller owns, so the sender and the listener do
// not share one.
sd_bus* openBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return nullptr;
  return bus;
}

}  // namespace

struct DistributedNotificationCenter::Impl {
  std::mutex sendMutex;  // sd-bus objects are not thread-safe: one user at a time
  sd_bus* sendBus = nullptr;
  // Guarded by sendMutex, which both callers of noteNoBus hold; the message is logged once per
  // center.
  bool warnedNoBus = false;

  std::mutex observersMutex;
  struct Entry {
    std::string name;
    Observer fn;
    // Not owned: the loop must live as long as its entry, because the listener posts to it.
    RunLoop* loop;
  };
  std::map<ObserverId, Entry> observers;
  // Starts at 1 because addObserver returns 0 for failure.
  ObserverId nextId = 1;

  std::thread listener;
  sd_bus* listenBus = nullptr;  // owned by the listener thread once it runs
  int wakeFd = -1;
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (listener.joinable()) {
      // The thread may be waiting without a time limit, so the flag is set first and the eventfd
      // then wakes it to see the flag. The connection and the descriptor are released only after
      // the join, since the thread uses them until then.
      stopping = true;
      uint64_t one = 1;
      (void)!write(wakeFd, &one, sizeof one);
      listener.join();
    }
    if (listenBus) sd_bus_flush_close_unref(listenBus);
    if (wakeFd >= 0) close(wakeFd);
    if (sendBus) sd_bus_flush_close_unref(sendBus);
  }

  void noteNoBus(const char* what) {
    if (warnedNoBus) return;
    warnedNoBus = true;
    logf("Distributed notifications unavailable (%s): no system bus", what);
  }

  // Runs on the listener thread, from within sd_bus_process. A signal that does not begin with a
  // string is ignored.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0 || !name) return 0;
    NotificationInfo info;
    if (sd_bus_message_enter_container(m, 'a', "{ss}") >= 0) {
      const char *k = nullptr, *v = nullptr;
      while (sd_bus_message_read(m, "{ss}", &k, &v) > 0) info[k] = v;
      sd_bus_message_exit_container(m);
    }
    // This value means an unknown sender. It stays when the bus cannot tell who sent the signal,
    // for example because the sender has already left.
    uid_t uid = uid_t(-1);
    sd_bus_creds* creds = nullptr;
    const char* iface = sd_bus_message_get_interface(m);
    if (iface && std::strcmp(iface, kRootInterface) == 0) {
      uid = 0;
    } else if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) >= 0) {
      if (sd_bus_creds_get_euid(creds, &uid) < 0) uid = uid_t(-1);
      sd_bus_creds_unref(creds);
    }
    std::string n = name;
    std::lock_guard<std::mutex> g(self->observersMutex);
    for (auto& [id, e] : self->observers) {
      if (e.name != n) continue;
      Observer fn = e.fn;
      // The task carries copies, because the message and the table entry may be gone by the time
      // the loop runs it. The observer is thus called on its own loop's terms, not in the
      // listener's code.
      e.loop->post([fn, n, info, uid] { fn(n, info, uid); });
    }
    return 0;
  }

  // Starts the listening thread on first use; false when there is no bus.
  bool ensureListener() {
    // Callers hold sendMutex, so two first observers cannot start two threads.
    if (listener.joinable()) return true;
    listenBus = openBus();
    if (!listenBus) return false;
    bool ok = true;
    // A post arrives on one interface or the other, depending on its sender, so both are matched.
    // This is done before the thread starts, as the connection must not be used from two threads
    // at once.
    for (const char* iface : {kInterface, kRootInterface}) {
      std::string match = std::string("type='signal',interface='") + iface + "',member='" + kMember + "'";
      ok = ok && sd_bus_add_match(listenBus, nullptr, match.c_str(), &Impl::onSignal, this) >= 0;
    }
    if (!ok) {
      sd_bus_flush_close_unref(listenBus);
      listenBus = nullptr;
      return false;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener = std::thread([this] { listen(); });
    return true;
  }

  void listen() {
    setCurrentThreadName("DistributedNotifications");
    while (!stopping) {
      int r;
      // Each call handles a single step, and messages already read into the connection's queue
      // would not wake poll, so it is repeated until nothing is left.
      while ((r = sd_bus_process(listenBus, nullptr)) > 0) {
        if (stopping) return;
      }
      if (r < 0) {
        logError("Distributed notifications: the bus connection failed (%d)", r);
        return;
      }
      pollfd fds[2] = {{sd_bus_get_fd(listenBus), short(sd_bus_get_events(listenBus)), 0}, {wakeFd, POLLIN, 0}};
      uint64_t usec = 0;
      int timeout = -1;
      // The time given is an absolute one, not a duration. It is not converted: while a timeout is
      // pending the loop looks again every second, and otherwise it waits until a descriptor is
      // ready.
      if (sd_bus_get_timeout(listenBus, &usec) >= 0 && usec != UINT64_MAX) timeout = 1000;
      poll(fds, 2, timeout);
    }
  }
};

DistributedNotificationCenter::DistributedNotificationCenter() : impl_(std::make_unique<Impl>()) {}
DistributedNotificationCenter::~DistributedNotificationCenter() = default;

DistributedNotificationCenter& DistributedNotificationCenter::shared() {
  // Never deleted, so the end of the process neither joins the listener nor takes the center away
  // from code still running.
  static auto* center = new DistributedNotificationCenter;
  return *center;
}

bool DistributedNotificationCenter::post(std::string_view name, const NotificationInfo& info) {
  std::lock_guard<std::mutex> g(impl_->sendMutex);
  if (!impl_->sendBus) impl_->sendBus = openBus();
  if (!impl_->sendBus) {
    impl_->noteNoBus("post");
    return false;
  }
  sd_bus_message* m = nullptr;
  std::string n(name);
  int r = sd_bus_message_new_signal(impl_->sendBus, &m, kPath, geteuid() == 0 ? kRootInterface : kInterface, kMember);
  // Each step runs only while r is not negative, so the first failure skips the rest and reaches
  // the single check below. If the message was never made, m is still null, which unref accepts.
  if (r >= 0) r = sd_bus_message_append(m, "s", n.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (auto it = info.begin(); r >= 0 && it != info.end(); ++it)
    r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_send(impl_->sendBus, m, nullptr);
  // Waits until the signal is written out, so a program may exit right after posting.
  if (r >= 0) r = sd_bus_flush(impl_->sendBus);
  sd_bus_message_unref(m);
  if (r < 0) {
    logError("Could not post the notification %s (%d)", n.c_str(), r);
    // A broken connection is dropped so that the next post reconnects.
    sd_bus_flush_close_unref(impl_->sendBus);
    impl_->sendBus = nullptr;
    return false;
  }
  return true;
}

DistributedNotificationCenter::ObserverId DistributedNotificationCenter::addObserver(std::string name,
                                                                                     Observer observer, RunLoop& loop) {
  {
    // Released before observersMutex is taken, so the two locks are never held together and cannot
    // deadlock.
    std::lock_guard<std::mutex> g(impl_->sendMutex);
    if (!impl_->ensureListener()) {
      impl_->noteNoBus("observe");
      return 0;
    }
  }
  std::lock_guard<std::mutex> g(impl_->observersMutex);
  ObserverId id = impl_->nextId++;
  impl_->observers[id] = Impl::Entry{std::move(name), std::move(observer), &loop};
  return id;
}

void DistributedNotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard<std::mutex> g(impl_->observersMutex);
  // A task already handed to a loop has its own copy of the function and is not withdrawn by this.
  // An unknown ID, 0 included, changes nothing.
  impl_->observers.erase(id);
}

}  // namespace ha
