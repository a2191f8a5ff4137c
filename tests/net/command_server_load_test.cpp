// labels: integration concurrency
// Many sessions at once: 64 clients log in, send 200 keep-alives each and log out; every
// session's thread ends afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/command_server_connection.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/test_server_delegate.h"

namespace ha {
namespace {

// Measures whether a command server gives back its session threads after many clients have used it
// at once. Each client runs a whole login, keep-alive and logout exchange on a thread of its own
// and leaves a text in its own slot of a shared vector. The test thread joins the clients, checks
// those texts, then waits for the process's thread count to fall to the figure taken before the
// clients started.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

constexpr int kClients = 64;
constexpr int kTicklesPerClient = 200;

// Linux keeps one directory per live thread under /proc/self/task; the leading-dot check leaves
// out "." and "..".
int threadCount() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

test::ProtocolRequest request(FourCC code, Value arguments = Value()) {
  test::ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  r.dataFormat = r.arguments.isNull() ? kFormatNull : kFormatPropertyList;
  return r;
}

// What went wrong for one client, or "".
std::string runClient(uint16_t port) {
  test::ProtocolClient client;
  if (!client.connect("127.0.0.1", port)) return "connect";
  const Value login = Value::dictionary(
      {{"uNam", Value(test::TestServerDelegate::kUser)}, {"uPwd", Value(test::TestServerDelegate::kPassword)}});
  auto reply = client.call(request(FourCC("LOGN"), login));
  if (!reply || reply->header.errCode != 0) return "login";
  for (int i = 0; i < kTicklesPerClient; ++i) {
    reply = client.call(request(FourCC("TIKL")));
    if (!reply || reply->header.errCode != 0 || !reply->value || !reply->value->isDate()) {
      return "keep-alive " + std::to_string(i);
    }
  }
  reply = client.call(request(FourCC("LOGO")));
  if (!reply || reply->header.errCode != 0) return "logout";
  // The server must close the connection after a logout, so a reply with code 0 alone is not
  // enough.
  if (!client.peerClosed()) return "session still open after logout";
  return "";
}

TEST(CommandServerLoad, SixtyFourClientsTickleAndLogOutAndEveryThreadEnds) {
  HA_REQUIRE_PRIVATE_NETWORK();
  test::TestServerDelegate delegate;
  auto server = std::make_shared<VLNCommandServerConnection>();
  server->setDelegate(&delegate);
  server->setRequireAuthentication(true);
  server->setExitsOnStopServerTimeout(false);
  // Room for all clients at once, because they connect at the same moment.
  server->setPendingConnectionLimit(kClients);
  ASSERT_TRUE(server->startServerOnPort(0));
  // Taken after the start, so the server's own threads belong to the baseline, and before the
  // first client thread exists.
  const int baseline = threadCount();

  // Sized up front: each thread writes to its own element, so no lock is needed and nothing moves.
  std::vector<std::string> failures(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { failures[size_t(i)] = runClient(server->port()); });
    }
    // The joins come before the texts are read, so no thread is still writing them.
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[size_t(i)], "") << "client " << i;
  EXPECT_EQ(delegate.sessionsStarted.load(), kClients);
  ASSERT_TRUE(delegate.waitForEndings(kClients));

  // The session threads are gone within 5 s of the last logout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threadCount() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(threadCount(), baseline);
  // The registry must be empty before stopServer, which shows that the logouts ended the sessions
  // and not the stop.
  EXPECT_EQ(server->commandThreadCount(), 0);
  server->stopServer();
}

}  // namespace
}  // namespace ha
