/*
 * Runs a single Avahi service registration on a detached thread that turns Avahi's simple poll
 * loop. The Worker is shared by the registration, its thread and the queued events, so it can
 * outlive the AvahiRegistration that made it. Orders go in through `request`, followed by a write
 * to an eventfd that the poll loop watches. Outcomes come back as closures posted to the RunLoop,
 * which do nothing once `detached` is set. Avahi's callbacks mark dead objects with flags, and
 * tidy() frees them between poll iterations.
 */
#include "net/bonjour_avahi_registration.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/console_log.h"
#include "net/service_publisher.h"
#include "platform/run_loop.h"

namespace ha {

namespace {

// kStop ends the worker with a `stopped` event, kCancel ends it silently. The value may go from
// kStop to kCancel but not back.
enum Request : int { kNone = 0, kStop = 1, kCancel = 2 };

int netServiceCode(int avahiError) {
  return avahiError == AVAHI_ERR_COLLISION ? kNetServicesCollisionError : kNetServicesUnknownError;
}

}  // namespace

struct AvahiRegistration::Worker : std::enable_shared_from_this<Worker> {
  std::string name, type, domain;
  uint16_t port = 0;
  RunLoop* loop = nullptr;
  const AvahiRegistration* owner = nullptr;  // only passed back in events, never used
  Events events;
  std::atomic<bool> detached{false};  // set on the loop's thread: no event after it
  std::atomic<int> request{kNone};
  int wakeFd = -1;
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;

  // Worker-thread state.
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool clientFailed = false;  // the client cannot go on: make a new one
  // Set inside Avahi callbacks, where freeing the group would pull it from under the library code
  // still using it; tidy() does the freeing.
  bool groupDoomed = false;   // free the group once its callback has returned
  bool established = false;
  bool finished = false;  // published and lost, or refused: nothing more to do
  bool loggedNoBus = false;

  ~Worker() {
    if (wakeFd >= 0) close(wakeFd);
  }

  // The closure holds a shared_ptr to the Worker, so `events` is still there when the loop gets to
  // it, even if the thread has ended. `detached` is tested when the closure runs, not when it is
  // posted, so events already queued are dropped too.
  void deliver(std::function<void(Events&, const AvahiRegistration*)> fn) {
    loop->post([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->detached) fn(self->events, self->owner);
    });
  }

  void wake() {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // A final outcome: `finished` keeps run() from making another client and clientCallback from
  // registering again. The group is just marked here because groupCallback may be the caller.
  void fail(int code) {
    finished = true;
    groupDoomed = true;
    deliver([code](Events& e, auto* r) {
      if (e.notPublished) e.notPublished(r, code);
    });
  }

  // Takes the client from the callback's argument because Avahi can call back from within
  // avahi_client_new, before the `client` member is assigned.
  void registerService(AvahiClient* c) {
    group = avahi_entry_group_new(c, &Worker::groupCallback, this);
    if (!group) {
      logError("Bonjour: no entry group: %s", avahi_strerror(avahi_client_errno(c)));
      fail(kNetServicesUnknownError);
      return;
    }
    const char* hostName = avahi_client_get_host_name(c);
    // The condition reads (name.empty() && hostName): an empty name with host "den" gives "den",
    // and a given name wins whatever the host is called.
    std::string serviceName = name.empty() && hostName ? hostName : name;
    int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          serviceName.c_str(), type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                          nullptr, port, nullptr);
    // The group is announced on commit, so a failed add skips it and `r` keeps the add's own error
    // for the code below.
    if (r >= 0) r = avahi_entry_group_commit(group);
    if (r < 0) {
      logf("Bonjour: \"%s\" not registered: %s", serviceName.c_str(), avahi_strerror(r));
      fail(netServiceCode(r));
    }
  }

  static void groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* user) {
    auto* w = static_cast<Worker*>(user);
    if (w->finished) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // `established` is not reset, so `published` is posted at most once per registration. It
        // also tells clientCallback whether losing the daemon is a loss to report or just a longer
        // wait.
        if (!w->established) {
          w->established = true;
          w->deliver([](Events& e, auto* r) {
            if (e.published) e.published(r);
          });
        }
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        w->fail(kNetServicesCollisionError);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        w->fail(kNetServicesUnknownError);
        break;
      default:
        break;
    }
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* user) {
    auto* w = static_cast<Worker*>(user);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The running state can be entered again after the daemon returns; the test on `group`
        // keeps one registration from being added twice.
        if (!w->group && !w->finished) w->registerService(c);
        break;
      case AVAHI_CLIENT_FAILURE:
        w->clientFailed = true;
        [[fallthrough]];
      case AVAHI_CLIENT_CONNECTING:
        // The daemon went away: its registrations went with it. One that had been
        // confirmed is reported lost; a pending one waits for the daemon to return.
        if (w->group) w->groupDoomed = true;
        if (w->established && !w->finished) w->fail(kNetServicesUnknownError);
        break;
      default:
        break;
    }
  }

  // Reading resets the eventfd's counter to zero. Without it the descriptor would stay readable
  // and the poll loop would spin. Several wakes before one read collapse into a single one.
  static void wakeCallback(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    uint64_t n;
    ssize_t r = read(fd, &n, sizeof n);
    (void)r;
  }

  void tidy() {
    if (groupDoomed && group) {
      avahi_entry_group_free(group);
      group = nullptr;
    }
    groupDoomed = false;
    // Freeing a client frees its entry groups as well, so `group` is cleared with it and must not
    // be freed afterwards.
    if (clientFailed && client) {
      avahi_client_free(client);
      client = nullptr;
      group = nullptr;
    }
    clientFailed = false;
  }

  void makeClient() {
    int error = 0;
    // `this` is handed to Avahi as a raw pointer; the thread's own shared_ptr keeps the Worker
    // alive until run() has freed the client.
    client = avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Worker::clientCallback, this, &error);
    if (!client && !loggedNoBus) {
      loggedNoBus = true;
      logf("Bonjour: no message bus yet (%s); publication pending", avahi_strerror(error));
    }
  }

  void run() {
    poll = avahi_simple_poll_new();
    if (poll) {
      const AvahiPoll* api = avahi_simple_poll_get(poll);
      api->watch_new(api, wakeFd, AVAHI_WATCH_IN, &Worker::wakeCallback, this);
      while (request == kNone) {
        // A client freed by the tidy() at the end of the last pass is replaced here at once; the
        // retry delay applies when this attempt leaves none.
        if (!client && !finished) makeClient();
        tidy();
        // With a client, or with nothing left to do, the thread sleeps until Avahi or the eventfd
        // wakes it. Otherwise it wakes after 2000 ms to try the bus again.
        int timeout = client || finished ? -1 : kBusRetryMilliseconds;
        if (request != kNone) break;
        if (avahi_simple_poll_iterate(poll, timeout) != 0) break;
        tidy();
      }
      if (client) avahi_client_free(client);  // frees the group: the service is withdrawn
      client = nullptr;
      group = nullptr;
      avahi_simple_poll_free(poll);
    } else {
      fail(kNetServicesUnknownError);
    }
    // Tested after the client is freed, so `stopped` follows the withdrawal. A destructor that has
    // meanwhile stored kCancel suppresses it.
    if (request == kStop)
      deliver([](Events& e, auto* r) {
        if (e.stopped) e.stopped(r);
      });
    std::lock_guard<std::mutex> g(doneMutex);
    done = true;
    doneCv.notify_all();
  }
};

AvahiRegistration::AvahiRegistration(std::string name, std::string type, std::string domain, uint16_t port,
                                     RunLoop& loop, Events events)
    : worker_(std::make_shared<Worker>()) {
  worker_->name = std::move(name);
  worker_->type = std::move(type);
  worker_->domain = std::move(domain);
  worker_->port = port;
  worker_->loop = &loop;
  worker_->owner = this;
  worker_->events = std::move(events);
  worker_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The fields are filled in before the thread starts, so it reads them without a lock. The
  // captured shared_ptr lets the thread finish after the registration is gone.
  std::thread([w = worker_] {
    setCurrentThreadName("bonjour");
    w->run();
  }).detach();
}

AvahiRegistration::~AvahiRegistration() {
  worker_->detached = true;
  // The request is stored before the wake, so the woken thread finds it. If the thread is not
  // polling yet, the eventfd stays readable and the wake is not lost.
  worker_->request = kCancel;
  worker_->wake();
  // Give a live daemon the moment it needs to hear the withdrawal; a hung one does not
  // hold the caller: the worker finishes on its own.
  std::unique_lock<std::mutex> lk(worker_->doneMutex);
  worker_->doneCv.wait_for(lk, std::chrono::seconds(1), [&] { return worker_->done; });
}

void AvahiRegistration::stop() {
  int expected = kNone;
  // Replaces kNone alone, so a second stop() changes nothing and a cancel is not turned back into
  // a stop.
  worker_->request.compare_exchange_strong(expected, kStop);
  worker_->wake();
}

}  // namespace ha
