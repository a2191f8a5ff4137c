// labels: integration
// Whether a server volume's host answers, asked of a specifier: a ".local" host is resolved
// as the Bonjour service it names by an Avahi daemon of the test (in a network namespace,
// on a private bus): published with avahi-publish it is available, unpublished it is not,
// once the configured 1 s time-out has passed; an address, and a looked-up name, is pinged.
// A volume that is not on a server is available while it is mounted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "net/avahi_lab.h"
#include "pane/model/host_delegate.h"
#include "pane/model/volume_model_fixture.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

// The time-out of a look-up or a ping. A host that answers does so as soon as its answer
// comes, so the cases that expect an answer allow a long time (a loaded machine can take
// seconds); those that expect none wait out a short one.
struct ResolveTimeout : pane::HostDelegate {
  std::atomic<double> seconds{1.0};
  std::optional<Value> getPrivatePropertyForKey(const std::string& key) override {
    return key == "NetServiceResolveTimeout" ? std::optional<Value>(Value(seconds.load())) : std::nullopt;
  }
};

pane::VolumeSpecifierPtr serverVolume(const std::string& url) {
  FakeVolume v = dataVolume();
  v.serverAddress = 0x0A000001;
  v.serverURL = url;
  return VolumeSpecifier::withPath(v.root, fakeWith({v}));
}

using ReachabilityLab = AvahiLab;

TEST_F(ReachabilityLab, LocalHostsAreResolvedAddressesPinged) {
  auto timeout = std::make_shared<ResolveTimeout>();
  pane::setHostDelegate(timeout);
  AvahiDaemon daemon(ns_, bus_->address(), "lo", "hostv", dir_);
  ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.log();
  auto publisher = publish("Office", "_afpovertcp._tcp", "548");
  ASSERT_TRUE(publisher);

  struct Case {
    const char* url;
    bool available;
  };
  const Case cases[] = {
      {"afp://Office._afpovertcp._tcp.local/Share", true},
      {"afp://user@Elsewhere._afpovertcp._tcp.local/Share", false},
      {"smb://127.0.0.1/share", true},       // pinged
      {"smb://localhost:445/share", true},   // looked up, then pinged
      {"smb://0.0.0.1/share", false},        // an address no echo can go to
      {"smb:///share", false},               // no host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto spec = serverVolume(c.url);
    ASSERT_TRUE(spec && spec->fields().fsOnServer);
    timeout->seconds = c.available ? 60.0 : 1.0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spec->isAvailable(), c.available) << daemon.log();
    if (std::string_view(c.url).find("Elsewhere") != std::string_view::npos) {
      // Not found is only said once the time-out has passed.
      EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
    }
  }
  // A volume of this machine is available while it is mounted.
  auto fm = fakeWith({dataVolume()});
  auto local = VolumeSpecifier::withPath("/media/data", fm);
  EXPECT_TRUE(local->isAvailable());
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  EXPECT_FALSE(local->isAvailable());
  pane::setHostDelegate(nullptr);
}

}  // namespace
}  // namespace ha::test
