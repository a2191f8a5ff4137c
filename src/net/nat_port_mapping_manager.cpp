/*
 * Runs a queue of router jobs on one worker thread, started by the first job. The public calls
 * queue jobs or use the fields under mutex_, and leave the router traffic to the worker. There run
 * takes the whole queue as a batch and works through it with search, map and unmap; search
 * replaces routerState_, which the other two then use. Mappings granted for a limited time enter
 * its renewals, whose earliest time sets how long the worker sleeps. Events go through post to the
 * observers on the run loop.
 */
#include "net/nat_port_mapping_manager.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "base/console_log.h"
#include "platform/ipv4_watch.h"
#include "platform/run_loop.h"

namespace ha {

using Clock = std::chrono::steady_clock;

// search builds a new one each time, so the renewals noted for an earlier router go away with it.
struct NatPortMappingManager::Router {
  MappingProtocol protocol = MappingProtocol::None;
  // UPnP
  UPNPUrls urls{};
  IGDdatas data{};
  // Set once UPNP_GetValidIGD has reported a connected IGD; the URL strings are then the
  // destructor's to free.
  bool haveUrls = false;
  // Given to the IGD as the internal client, the address that mapped traffic is sent on to.
  std::string lanAddress;
  // NAT-PMP
  in_addr_t gateway = 0;
  // NAT-PMP renewals: mapping -> when it is due
  std::map<std::shared_ptr<PortMapping>, Clock::time_point> renewals;

  ~Router() {
    if (haveUrls) FreeUPNPUrls(&urls);
  }
};

namespace {

const char* protocolName(TransportProtocol p) { return p == TransportProtocol::UDP ? "UDP" : "TCP"; }

std::string ipv4Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<std::string> defaultGateway() {
  auto description = currentGlobalIPv4Description();
  if (!description) return std::nullopt;
  // The value runs from behind this marker to the next semicolon, or to the end without one:
  // "Router = X; more" gives "X".
  static constexpr std::string_view kRouter = "Router = ";
  auto at = description->find(kRouter);
  if (at == std::string::npos) return std::nullopt;
  at += kRouter.size();
  auto end = description->find(';', at);
  return description->substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The local address the kernel would use to reach `gateway`.
std::string localAddressToward(in_addr_t gateway) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5351);
  to.sin_addr.s_addr = gateway;
  std::string out;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // Connecting a UDP socket sends no packet: it only makes the kernel pick a route and with it a
  // source address, which getsockname reads. If either call fails, the result is an empty string.
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0)
    out = ipv4Text(me.sin_addr);
  close(s);
  return out;
}

// One NAT-PMP exchange (the request was sent), bounded by `seconds` overall.
int natpmpAnswer(natpmp_t* n, natpmpresp_t* resp, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int r = readnatpmpresponseorretry(n, resp);
    // NATPMP_TRYAGAIN means no answer yet. The library resends the request itself when its retry
    // timer has run out, so it has to be called again on each turn.
    if (r != NATPMP_TRYAGAIN) return r;
    timeval tv{};
    getnatpmprequesttimeout(n, &tv);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Running out of time is reported as NATPMP_TRYAGAIN, which is negative like the library's
    // errors, so callers need only test for r >= 0.
    if (left <= 0) return NATPMP_TRYAGAIN;
    long wait = tv.tv_sec * 1000 + tv.tv_usec / 1000;
    pollfd p{n->s, POLLIN, 0};
    // Sleeps until the next resend or the deadline, whichever is sooner: a retry timer of 250 ms
    // with 100 ms left waits 100 ms. The floor of 1 ms matters when the timer has already passed,
    // as poll takes a negative time as no limit.
    poll(&p, 1, int(std::max(1L, std::min<long>(wait, long(left)))));
  }
}

// A NAT-PMP request of `op` (0: public address; else a mapping), answered or failed.
int natpmpExchange(in_addr_t gateway, double seconds, natpmpresp_t* resp, const std::function<int(natpmp_t*)>& send) {
  natpmp_t n;
  // The 1 makes libnatpmp use the gateway given here instead of looking one up.
  int r = initnatpmp(&n, 1, gateway);
  if (r < 0) return r;
  r = send(&n);
  if (r >= 0) r = natpmpAnswer(&n, resp, seconds);
  closenatpmp(&n);
  return r;
}

}  // namespace

NatPortMappingManager::NatPortMappingManager(RunLoop& loop, Settings settings, Observers observers)
    : loop_(loop), settings_(settings), sink_(std::make_shared<Sink>()) {
  sink_->observers = std::move(observers);
}

NatPortMappingManager::~NatPortMappingManager() {
  // Cleared before the wait, so events already in the run loop and those the worker posts while it
  // removes the mappings are dropped.
  sink_->alive = false;
  stopBlocking();
}

void NatPortMappingManager::post(std::function<void(Observers&)> fn) {
  // The delivery holds the sink and not the manager, so one that runs after the manager's
  // destruction can still read alive.
  loop_.post([sink = sink_, fn = std::move(fn)] {
    if (sink->alive) fn(sink->observers);
  });
}

void NatPortMappingManager::enqueue(Job job) {
  std::lock_guard<std::mutex> g(mutex_);
  // A job queued after stopBlocking starts a new worker. The thread needs mutex_ before it looks
  // at jobs_, so it finds this job there.
  if (!worker_.joinable()) {
    worker_ = std::thread([this] {
      setCurrentThreadName("port mapper");
      run();
    });
  }
  jobs_.push_back(std::move(job));
  wake_.notify_all();
}

void NatPortMappingManager::start() { enqueue({Job::Search, nullptr}); }

void NatPortMappingManager::addPortMapping(std::shared_ptr<PortMapping> mapping) {
  if (!mapping) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    bool held = false;
    // Mappings are told apart by pointer, not by port. The list is filled before the job is
    // queued, so a search that runs earlier already maps this one.
    for (auto& m : mappings_) held = held || m == mapping;
    if (!held) mappings_.push_back(mapping);
  }
  enqueue({Job::Add, std::move(mapping)});
}

void NatPortMappingManager::removePortMapping(std::shared_ptr<PortMapping> mapping) {
  if (!mapping) return;
  enqueue({Job::Remove, std::move(mapping)});
}

void NatPortMappingManager::stopBlocking() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!worker_.joinable()) return;
    jobs_.push_back({Job::Shutdown, nullptr});
    wake_.notify_all();
    // Moved out under the lock, so a second caller finds no worker and returns at once. The join
    // has to happen without mutex_, which the worker needs in order to finish.
    worker = std::move(worker_);
  }
  worker.join();
}

std::vector<std::shared_ptr<PortMapping>> NatPortMappingManager::portMappings() const {
  std::lock_guard<std::mutex> g(mutex_);
  return mappings_;
}
bool NatPortMappingManager::isIdle() const {
  std::lock_guard<std::mutex> g(mutex_);
  return jobs_.empty() && !working_;
}

std::optional<std::string> NatPortMappingManager::externalIPAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return external_;
}
std::optional<std::string> NatPortMappingManager::localIPAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return local_;
}
std::optional<std::string> NatPortMappingManager::routerIPAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return router_;
}
MappingProtocol NatPortMappingManager::mappingProtocol() const {
  std::lock_guard<std::mutex> g(mutex_);
  return protocol_;
}
std::string NatPortMappingManager::productID() const {
  std::lock_guard<std::mutex> g(mutex_);
  return productID_;
}
void NatPortMappingManager::setProductID(std::string id) {
  std::lock_guard<std::mutex> g(mutex_);
  productID_ = std::move(id);
}

void NatPortMappingManager::setStatus(const std::shared_ptr<PortMapping>& m, MappingStatus s, uint16_t externalPort) {
  // The port is stored before the status, so a thread that sees Mapped finds the port already set.
  // A status that stays the same posts nothing.
  m->externalPort_ = externalPort;
  if (m->status_.exchange(s) == s) return;
  post([m](Observers& o) {
    if (o.mappingDidChangeStatus) o.mappingDidChangeStatus(m);
  });
}

void NatPortMappingManager::run() {
  routerState_.reset();
  for (;;) {
    std::deque<Job> batch;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      // The maximum stands for no renewal pending; the wait then has no time limit.
      auto due = Clock::time_point::max();
      if (routerState_)
        for (auto& [m, when] : routerState_->renewals) due = std::min(due, when);
      if (jobs_.empty()) {
        if (due == Clock::time_point::max())
          wake_.wait(lk, [&] { return !jobs_.empty(); });
        else
          wake_.wait_until(lk, due, [&] { return !jobs_.empty(); });
      }
      batch.swap(jobs_);
      // Set under the same lock that empties jobs_, so isIdle cannot report idle between taking a
      // batch and finishing it.
      working_ = !batch.empty();
    }
    // Only a wait that timed out leaves the batch empty, which means a renewal is due. Renewals
    // post no start or finish event.
    if (batch.empty()) {
      renewDue();
      continue;
    }
    post([](Observers& o) {
      if (o.didStartWork) o.didStartWork();
    });
    bool shutdown = false;
    for (auto& job : batch) {
      switch (job.kind) {
        case Job::Search:
          search();
          break;
        case Job::Add:
          // A first search maps every held mapping, this one included.
          // A search in the same batch may have mapped it already.
          if (!routerState_)
            search();
          else if (job.mapping->mappingStatus() != MappingStatus::Mapped)
            (void)map(job.mapping);  // a refusal is logged and shows in the mapping's status
          break;
        case Job::Remove:
          unmap(job.mapping);
          break;
        case Job::Shutdown:
          shutdown = true;
          break;
      }
    }
    // Acted on after the whole batch, so the other jobs in it are still done. The loop runs over
    // the copy portMappings returns, because unmap erases from mappings_.
    if (shutdown) {
      for (auto& m : portMappings()) unmap(m);
      routerState_.reset();
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Cleared before the finish event is posted, so an observer that calls isIdle on that event
      // gets true unless more jobs have come in.
      working_ = false;
    }
    post([](Observers& o) {
      if (o.didFinishWork) o.didFinishWork();
    });
    if (shutdown) return;
  }
}

void NatPortMappingManager::search() {
  post([](Observers& o) {
    if (o.willSearchForRouter) o.willSearchForRouter();
  });
  auto router = std::make_unique<Router>();
  std::optional<std::string> external, local, routerAddress;

  // The default gateway from rtnetlink, which answers for this thread's network namespace
  // (libnatpmp's own lookup reads a file that may answer for another).
  if (auto gateway = defaultGateway()) {
    in_addr a{};
    if (inet_pton(AF_INET, gateway->c_str(), &a) == 1) {
      router->gateway = a.s_addr;
      routerAddress = *gateway;
    }
  }

  // Without a gateway address neither protocol is tried and the router's protocol stays None.
  if (routerAddress) {
    int err = 0;
    UPNPDev* devices =
        upnpDiscover(settings_.upnpDiscoveryMilliseconds, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    char lan[64] = {};
    if (devices && UPNP_GetValidIGD(devices, &router->urls, &router->data, lan, sizeof lan) == 1) {
      router->haveUrls = true;
      router->protocol = MappingProtocol::UPnP;
      router->lanAddress = lan;
      local = lan;
      char ext[40] = {};
      if (UPNP_GetExternalIPAddress(router->urls.controlURL, router->data.first.servicetype, ext) ==
              UPNPCOMMAND_SUCCESS &&
          ext[0])
        external = ext;
    } else if (devices) {
      // A device that is not a connected IGD: its URLs are of no use.
      FreeUPNPUrls(&router->urls);
    }
    if (devices) freeUPNPDevlist(devices);

    if (router->protocol == MappingProtocol::None) {
      // Asking for the public address doubles as the probe: an answer shows that the gateway
      // speaks NAT-PMP.
      natpmpresp_t resp{};
      int r = natpmpExchange(router->gateway, settings_.natpmpTimeoutSeconds, &resp,
                             [](natpmp_t* n) { return sendpublicaddressrequest(n); });
      if (r >= 0 && resp.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
        router->protocol = MappingProtocol::NATPMP;
        external = ipv4Text(resp.pnu.publicaddress.addr);
        local = localAddressToward(router->gateway);
      }
    }
  }
  // When neither protocol gave a local address, the route to the gateway still tells it.
  if (!local && routerAddress) local = localAddressToward(router->gateway);

  bool externalChanged;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Compared as optionals, so gaining or losing the address counts as a change too.
    externalChanged = external_ != external;
    external_ = external;
    local_ = local;
    router_ = routerAddress;
    protocol_ = router->protocol;
  }
  // Kept even when no protocol was found: a later Add then goes straight to map, which ends in
  // Unmapped, and only another Search job looks for a router again.
  routerState_ = std::move(router);
  if (externalChanged)
    post([](Observers& o) {
      if (o.externalIPAddressDidChange) o.externalIPAddressDidChange();
    });
  post([](Observers& o) {
    if (o.didFinishSearchForRouter) o.didFinishSearchForRouter();
  });
  // Every mapping held is (re)made on the router found now, which may be another one.
  if (routerState_->protocol != MappingProtocol::None)
    for (auto& m : portMappings()) (void)map(m);  // a refusal is logged and shows in the mapping's status
}

bool NatPortMappingManager::map(const std::shared_ptr<PortMapping>& m, bool renewing) {
  // A renewal skips Trying, so a mapping renewed with success stays Mapped throughout and its
  // observers hear nothing.
  if (!renewing) setStatus(m, MappingStatus::Trying, 0);
  Router* r = routerState_.get();
  uint16_t got = 0;
  if (r && r->protocol == MappingProtocol::UPnP) {
    std::string product = productID();
    std::string in = std::to_string(m->localPort());
    // A renewal asks again for the port it holds.
    const uint16_t first = renewing && m->externalPort() ? m->externalPort() : m->desiredExternalPort();
    for (int i = 0; i < settings_.upnpPortAttempts && !got; ++i) {
      // With a first port of 5000 and 5 attempts this tries 5000 to 5004. Past 65535 the cast
      // wraps to 0, which ends the attempts, as a desired port of 0 does at once.
      uint16_t want = uint16_t(first + i);
      if (want == 0) break;
      std::string ext = std::to_string(want);
      auto add = [&](const std::string& lease) {
        return UPNP_AddPortMapping(r->urls.controlURL, r->data.first.servicetype, ext.c_str(), in.c_str(),
                                   r->lanAddress.c_str(), product.c_str(), protocolName(m->transportProtocol()),
                                   nullptr, lease.c_str());
      };
      uint32_t lease = settings_.upnpLeaseSeconds;
      int rc = add(std::to_string(lease));
      if (rc == 725 && lease != 0) {  // OnlyPermanentLeasesSupported
        lease = 0;
        rc = add("0");
      }
      if (rc == UPNPCOMMAND_SUCCESS) {
        got = want;
        // A lease of 3600 is renewed after 1800 seconds. The floor of 1 second is for a lease of
        // 1, whose half rounds to 0. A permanent lease gets no entry.
        if (lease) r->renewals[m] = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, lease / 2));
      } else if (rc != 718) {  // anything but "in use by another mapping" ends the attempts
        logf("Port mapper: the router refused port %u: %s", unsigned(want), strupnperror(rc));
        break;
      }
    }
  } else if (r && r->protocol == MappingProtocol::NATPMP) {
    natpmpresp_t resp{};
    int proto = m->transportProtocol() == TransportProtocol::UDP ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    uint32_t lifetime = settings_.natpmpLifetimeSeconds;
    int rc = natpmpExchange(r->gateway, settings_.natpmpTimeoutSeconds, &resp, [&](natpmp_t* n) {
      return sendnewportmappingrequest(n, proto, m->localPort(), m->desiredExternalPort(), lifetime);
    });
    if (rc >= 0 && resp.resultcode == 0) {
      // The router may grant another port than the desired one; the port in its answer counts.
      got = resp.pnu.newportmapping.mappedpublicport;
      uint32_t granted = resp.pnu.newportmapping.lifetime ? resp.pnu.newportmapping.lifetime : lifetime;
      r->renewals[m] = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, granted / 2));
    } else {
      logf("Port mapper: NAT-PMP mapping of port %u refused (%d)", unsigned(m->localPort()), rc);
    }
  }
  setStatus(m, got ? MappingStatus::Mapped : MappingStatus::Unmapped, got);
  return got != 0;
}

void NatPortMappingManager::unmap(const std::shared_ptr<PortMapping>& m) {
  // A mapping of a previous run is known only by its external port: it is deleted on the
  // router whatever its status here, which must first be found.
  if (!routerState_ && m->externalPort()) search();
  Router* r = routerState_.get();
  // Read after the search above, which may have mapped m anew and changed its port.
  uint16_t ext = m->externalPort();
  if (r && ext) {
    if (r->protocol == MappingProtocol::UPnP) {
      std::string e = std::to_string(ext);
      UPNP_DeletePortMapping(r->urls.controlURL, r->data.first.servicetype, e.c_str(),
                             protocolName(m->transportProtocol()), nullptr);
    } else if (r->protocol == MappingProtocol::NATPMP) {
      natpmpresp_t resp{};
      int proto = m->transportProtocol() == TransportProtocol::UDP ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
      // In NAT-PMP a request with lifetime 0 deletes the mapping of that local port, so the
      // external port is passed as 0.
      natpmpExchange(r->gateway, settings_.natpmpTimeoutSeconds, &resp,
                     [&](natpmp_t* n) { return sendnewportmappingrequest(n, proto, m->localPort(), 0, 0); });
    }
  }
  if (r) r->renewals.erase(m);
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The mapping is let go whatever the router answered. m must not refer to an element of
    // mappings_, since erasing would change it during the comparison; callers pass a job's pointer
    // or a copy.
    std::erase(mappings_, m);
  }
  setStatus(m, MappingStatus::Unmapped, 0);
}

void NatPortMappingManager::renewDue() {
  if (!routerState_) return;
  auto now = Clock::now();
  std::vector<std::shared_ptr<PortMapping>> due;
  // Collected first, because erase and map below change renewals, which would upset this loop.
  for (auto& [m, when] : routerState_->renewals)
    if (when <= now) due.push_back(m);
  for (auto& m : due) {
    // map enters a new time only when the router grants a limited lifetime, so a refused renewal
    // leaves no entry that is still due.
    routerState_->renewals.erase(m);
    (void)map(m, true);  // a refusal is logged and shows in the mapping's status
  }
}

}  // namespace ha
