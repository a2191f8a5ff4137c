/*
 * Splits a ".local" host name into the parts of a service name and asks Avahi whether that service
 * resolves. The lookup runs a private poll loop on the calling thread: the client callback starts
 * a resolver once the daemon is running, and the resolver callback records the result in a
 * ServiceResolution on the caller's stack. Everything Avahi holds is freed before the function
 * returns, so no callback can reach that record afterwards.
 */
#include "net/bonjour_service_resolution.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>

namespace ha {
namespace {

struct ServiceResolution {
  std::string name, type, domain;  // as Avahi wants them: no final "."
  AvahiServiceResolver* resolver = nullptr;
  bool done = false, found = false;
};

void resolutionResolverCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                      const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList*,
                      AvahiLookupResultFlags, void* context) {
  auto* r = static_cast<ServiceResolution*>(context);
  // Any event but FOUND counts as a failure, and either one ends the wait; the address itself is
  // not kept.
  r->found = event == AVAHI_RESOLVER_FOUND;
  r->done = true;
}

void resolutionClientCallback(AvahiClient* client, AvahiClientState state, void* context) {
  auto* r = static_cast<ServiceResolution*>(context);
  // The client can report the running state more than once; one resolver is enough, and a finished
  // lookup starts no other.
  if (state != AVAHI_CLIENT_S_RUNNING || r->resolver || r->done) return;
  r->resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, r->name.c_str(),
                                           r->type.c_str(), r->domain.c_str(), AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), resolutionResolverCallback, r);
  if (!r->resolver) r->done = true;  // the daemon refused the request (an invalid type, ...)
}

std::string withoutFinalDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::optional<BonjourServiceName> bonjourServiceForLocalHost(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  // Something must precede the suffix: ".local" alone has size 6, equal to the suffix, and gives
  // none.
  if (host.size() <= kLocal.size() || !host.ends_with(kLocal)) return std::nullopt;
  const std::string_view labels = host.substr(0, host.size() - kLocal.size());
  const size_t dot = labels.find('.');
  BonjourServiceName s;
  // Without a dot, `dot` is npos and substr takes all the labels: "den.local" gives name "den" and
  // an empty type.
  s.name = std::string(labels.substr(0, dot));
  if (dot != std::string_view::npos) s.type = std::string(labels.substr(dot + 1)) + ".";
  s.domain = "local.";
  return s;
}

bool resolveBonjourService(const BonjourServiceName& service, double timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as zero, which ends the loop below before its first poll.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  ServiceResolution r{withoutFinalDot(service.name), withoutFinalDot(service.type), withoutFinalDot(service.domain)};
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return false;
  int error = 0;
  // NO_FAIL: an absent daemon or bus leaves the client waiting for one instead of failing.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, resolutionClientCallback, &r, &error);
  while (client && !r.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Polls in slices of at most 50 ms so the deadline is looked at regularly: with 120 ms left it
    // waits up to 50, with 30 left up to 30.
    if (avahi_simple_poll_iterate(poll, int(std::min<long long>(left, 50))) != 0) break;
  }
  // The resolver goes before its client, because freeing the client frees its resolvers too and
  // would leave this pointer dangling.
  if (r.resolver) avahi_service_resolver_free(r.resolver);
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return r.found;
}

}  // namespace ha
