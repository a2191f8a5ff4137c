/*
 * Describes the main IPv4 default route and reports when it may have changed. A thread sleeps on a
 * netlink socket and an eventfd; when the kernel announces a change, it waits for the burst to end
 * and posts a closure to the run loop, which reads the routes afresh over a second, short-lived
 * socket and calls the handler. Stopping raises a flag, wakes the thread through the eventfd and
 * joins it before the descriptors are closed.
 */
#include "platform/ipv4_watch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "base/console_log.h"
#include "platform/run_loop.h"

namespace ha {
namespace {

struct DefaultRoute {
  uint32_t metric = UINT32_MAX;
  int ifindex = 0;
  std::string gateway;
};

// One dump of the main table's IPv4 routes; the default route with the lowest metric wins.
std::optional<DefaultRoute> readDefaultRoute() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::optional<DefaultRoute> best;
  std::vector<char> buf(32768);
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, size_t(n)); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      // A destination length of 0 marks a default route; the dump also carries other routes and
      // tables.
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN) continue;
      DefaultRoute r;
      // The kernel leaves RTA_PRIORITY out when the metric is 0, so a route without it must count
      // as 0, not as the UINT32_MAX default.
      r.metric = 0;
      int len = int(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF)
          std::memcpy(&r.ifindex, RTA_DATA(a), sizeof(int));
        else if (a->rta_type == RTA_PRIORITY)
          std::memcpy(&r.metric, RTA_DATA(a), sizeof(uint32_t));
        else if (a->rta_type == RTA_GATEWAY) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text);
          r.gateway = text;
        }
      }
      // Strictly lower, so the first of equals stays: with metrics 600, 100, 100 the second route
      // wins.
      if (!best || r.metric < best->metric) best = r;
    }
  }
  close(fd);
  return best;
}

}  // namespace

std::optional<std::string> currentGlobalIPv4Description() {
  auto route = readDefaultRoute();
  if (!route) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  // The interface can vanish after the dump; index 7 then reads if7.
  if (!if_indextoname(unsigned(route->ifindex), name)) std::snprintf(name, sizeof name, "if%d", route->ifindex);
  std::string text = std::string("{ PrimaryInterface = ") + name + ";";
  if (!route->gateway.empty()) text += " Router = " + route->gateway + ";";
  return text + " }";
}

struct Ipv4Watch::Impl {
  int nl = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  ~Impl() { stop(); }

  void stop() {
    if (thread.joinable()) {
      stopping = true;
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
      // The thread polls both descriptors, so they are closed only once it has ended.
      thread.join();
    }
    if (nl >= 0) close(nl);
    if (wake >= 0) close(wake);
    nl = wake = -1;
  }

  void watch(RunLoop* loop, Handler handler) {
    setCurrentThreadName("IPv4Watch");
    std::vector<char> buf(16384);
    while (!stopping) {
      pollfd fds[2] = {{nl, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (stopping) break;
      if (!(fds[0].revents & POLLIN)) continue;
      // Drain the burst that one configuration change produces, then report once.
      bool any = false;
      do {
        while (recv(nl, buf.data(), buf.size(), MSG_DONTWAIT) > 0) any = true;
        // A quiet 100 ms ends the burst; each further message restarts that wait, so steady
        // traffic delays the report.
        pollfd again{nl, POLLIN, 0};
        if (poll(&again, 1, 100) <= 0) break;
      } while (!stopping);
      if (!any || stopping) continue;
      // The routes are read when the loop runs this, not when the burst ended. The text is not
      // compared with the last one, so the handler may get the same text twice.
      loop->post([handler] { handler(currentGlobalIPv4Description()); });
    }
  }
};

Ipv4Watch::Ipv4Watch() : impl_(std::make_unique<Impl>()) {}
Ipv4Watch::~Ipv4Watch() = default;

bool Ipv4Watch::start(RunLoop& loop, Handler handler) {
  // Joins a thread from an earlier start, so resetting the flag below cannot keep it running.
  stop();
  impl_->stopping = false;
  impl_->nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (impl_->nl < 0) {
    logError("Cannot watch the IPv4 configuration: %s", strerror(errno));
    return false;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(impl_->nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    logError("Cannot watch the IPv4 configuration: %s", strerror(errno));
    close(impl_->nl);
    impl_->nl = -1;
    return false;
  }
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // `loop` is kept by address and must outlive the thread.
  impl_->thread = std::thread([this, l = &loop, handler = std::move(handler)] { impl_->watch(l, handler); });
  return true;
}

void Ipv4Watch::stop() { impl_->stop(); }

}  // namespace ha
