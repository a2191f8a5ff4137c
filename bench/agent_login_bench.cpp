// Keep-alive ("TIKL") round trips of a logged-in session on an agent in this process, alone
// and while four other connections fail their logins over and over (each failure waits
// out its back-off, up to 3 s): the back-off holds the login lock only, so the session's
// round trips should not slow down.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agent/credentials.h"
#include "agent/credentials_writer.h"
#include "agent/agent_process.h"
#include "agent/halvo_agent.h"
#include "agent/preferences.h"
#include "platform/preference_domain.h"
#include "support/protocol_client.h"
#include "support/temp_root.h"

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench password 1";

ha::test::ProtocolRequest request(ha::FourCC code, ha::Value arguments = ha::Value()) {
  ha::test::ProtocolRequest r;
  r.command = code.value;
  r.dataFormat = arguments.isNull() ? ha::kFormatNull : ha::kFormatPropertyList;
  r.arguments = std::move(arguments);
  return r;
}

ha::Value loginArguments(const char* password) {
  return ha::Value::dictionary(
      {{"uNam", ha::Value(ha::loginDigestText(kUser))}, {"uPwd", ha::Value(ha::loginDigestText(password))}});
}

struct BenchAgent {
  ha::test::TempRoot root{true};
  std::unique_ptr<HalvoAgent> agent;
  uint16_t port = ha::test::freePort();

  BenchAgent() {
    ha::PreferenceDomain domain(ha::kPrefPaneDomain);
    std::filesystem::create_directories(std::filesystem::path(domain.path()).parent_path());
    // Without its port and login the agent could answer no bench: it is not made.
    if (!domain.setValue("prefPortkey", ha::Value(int64_t(port))) ||
        !ha::writeStoredCredentials(domain, kUser, kPassword, ha::CredentialSeedWords::configured(),
                                    ha::MachineIdentity::current()))
      return;
    agent = HalvoAgent::initWithApprovedApplication(std::nullopt, std::string("*"), {});
  }
};

void BM_LoggedInTickle(benchmark::State& state) {
  BenchAgent a;
  if (!a.agent) {
    state.SkipWithError("agent did not start");
    return;
  }
  ha::test::ProtocolClient session;
  auto login = session.connect("127.0.0.1", a.port)
                   ? session.call(request(ha::FourCC("LOGN"), loginArguments(kPassword)))
                   : std::nullopt;
  if (!login || login->header.errCode != 0) {
    state.SkipWithError("login failed");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < state.range(0); ++i) {
    attackers.emplace_back([&] {
      while (!stop.load()) {
        ha::test::ProtocolClient c;
        if (!c.connect("127.0.0.1", a.port)) continue;
        if (c.call(request(ha::FourCC("LOGN"), loginArguments("wrong")), 10)) ++failures;
      }
    });
  }
  if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // back-offs under way

  for (auto _ : state) {
    auto reply = session.call(request(ha::FourCC("TIKL")));
    if (!reply || reply->header.errCode != 0) {
      state.SkipWithError("keep-alive failed");
      break;
    }
  }
  state.counters["failed_logins"] = double(failures.load());
  stop = true;
  for (auto& t : attackers) t.join();
}
BENCHMARK(BM_LoggedInTickle)->Arg(0)->Arg(4)->ArgName("failing_connections")->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
