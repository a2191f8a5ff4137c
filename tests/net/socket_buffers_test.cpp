// labels: integration
// Large socket buffers: TCP buffers are left to the kernel's auto-tuning unless the doubled
// size lies beyond its ceiling; Unix-domain buffers are doubled, or grown in steps without.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <string>

#include "net/socket_buffers.h"
#include "net/socket_connection.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

// The pointer exists only so that the environment is registered during static initialization,
// before the tests run; gtest owns the environment and deletes it.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

// Gives the size as the kernel keeps it, which on Linux is twice what setsockopt was asked for. If
// the call fails the result is 0.
int bufferSize(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, option, &size, &len);
  return size;
}

// Measures the default on a new, unconnected socket, so the result follows the namespace's sysctls
// at the moment of the call.
int freshTcpBufferSize(int option) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int size = bufferSize(fd, option);
  ::close(fd);
  return size;
}

// Writes a sysctl of the private namespace for the test's lifetime.
class NamespaceSysctl {
 public:
  // The old value is read before the new one is written, and ok() needs both to succeed; a test
  // must check it before relying on the setting.
  NamespaceSysctl(std::string path, const std::string& value) : path_(std::move(path)) {
    saved_ = read();
    ok_ = saved_ && write(value);
  }
  ~NamespaceSysctl() {
    // Puts the old line back only if the constructor changed the setting, so saved_ holds a value
    // here.
    if (ok_) write(*saved_);
  }
  bool ok() const { return ok_; }

 private:
  std::optional<std::string> read() const {
    FILE* f = std::fopen(path_.c_str(), "r");
    if (!f) return std::nullopt;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    return got ? std::optional<std::string>(line) : std::nullopt;
  }
  bool write(const std::string& value) const {
    FILE* f = std::fopen(path_.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(value.c_str(), f) >= 0;
    // fclose comes first in the condition so that the file is closed even after a failed fputs.
    // Its result counts too: the text is buffered, so a value the kernel refuses shows up only
    // when it is flushed.
    return std::fclose(f) == 0 && ok;
  }
  std::string path_;
  std::optional<std::string> saved_;
  bool ok_ = false;
};

TEST(SocketBuffers, AutoTuningCeilingIsTheThirdNumber) {
  const struct {
    const char* text;
    std::optional<long> ceiling;
  } cases[] = {
      {"4096\t131072\t6291456\n", 6291456},
      {"4096 16384 4194304", 4194304},
      {"4096 16384", std::nullopt},
      {"", std::nullopt},
      {"a b c", std::nullopt},
      {"4096 16384 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAutoTuningCeiling(c.text), c.ceiling) << c.text;
}

// The kernel keeps twice the request, so a doubled buffer ends at four times the current size.
// From 16,384 the request is 32,768 and the kernel keeps 65,536: beyond a ceiling of 65,535, but
// not beyond 65,536, where no request is made.
TEST(SocketBuffers, DoubledTcpBufferIsSetOnlyBeyondTheAutoTuningCeiling) {
  const struct {
    int current;
    std::optional<long> ceiling;
    std::optional<int> request;
  } cases[] = {
      {16384, 4194304, std::nullopt},  // the kernel's default send buffer: auto-tuning reaches more
      {131072, 6291456, std::nullopt},
      {16384, 65535, 32768},  // the kernel would keep 65,536 bytes, beyond its ceiling
      {16384, 65536, std::nullopt},
      {131072, std::nullopt, std::nullopt},  // unknown ceiling: the kernel decides
      {0, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enlargedTcpBufferRequest(c.current, c.ceiling), c.request) << c.current << " " << c.ceiling.value_or(-1);
  }
}

TEST(SocketBuffers, LargeTcpBuffersKeepAutoTuningUnderTheDefaultCeiling) {
  HA_REQUIRE_PRIVATE_NETWORK();
  for (bool large : {true, false}) {
    VLNSocketConnection listener;
    listener.setLargeSocketBuffers(large);
    ASSERT_TRUE(listener.startListeningOnPort(0));
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
      // A request here means that doubling would beat auto-tuning on this system, so the sizes
      // would rightly differ and the test does not apply.
      if (enlargedTcpBufferRequest(freshTcpBufferSize(option), tcpAutoTuningCeiling(option)))
        GTEST_SKIP() << "this system's auto-tuning ceiling is below a doubled default";
      EXPECT_EQ(bufferSize(listener.socket(), option), freshTcpBufferSize(option)) << large << " " << option;
    }
  }
}

TEST(SocketBuffers, LargeTcpBuffersAreDoubledWhereAutoTuningStopsShort) {
  HA_REQUIRE_PRIVATE_NETWORK();
  const int fresh = freshTcpBufferSize(SO_SNDBUF);
  // The middle number keeps the default at `fresh`, so the plain listener below is unaffected. The
  // ceiling of twice that lies under the four times that a doubled buffer reaches, which forces
  // the explicit request.
  NamespaceSysctl low("/proc/sys/net/ipv4/tcp_wmem",
                      "4096 " + std::to_string(fresh) + " " + std::to_string(2 * fresh));
  if (!low.ok()) GTEST_SKIP() << "tcp_wmem of the namespace cannot be changed";
  VLNSocketConnection large;
  large.setLargeSocketBuffers(true);
  ASSERT_TRUE(large.startListeningOnPort(0));
  EXPECT_EQ(bufferSize(large.socket(), SO_SNDBUF), 4 * fresh);  // twice the doubled size, as the kernel keeps it
  VLNSocketConnection plain;
  ASSERT_TRUE(plain.startListeningOnPort(0));
  EXPECT_EQ(bufferSize(plain.socket(), SO_SNDBUF), fresh);
}

TEST(SocketBuffers, UnixDomainBuffersAreDoubledOrGrownInSteps) {
  test::TempDir dir;
  int fresh = 0;
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    fresh = bufferSize(fd, SO_SNDBUF);
    ::close(fd);
  }
  for (bool large : {true, false}) {
    VLNSocketConnection listener;
    listener.setLargeSocketBuffers(large);
    // The flag is part of the name (sock1, then sock0), so the two listeners do not share a path.
    const auto listened =
        listener.startListeningOnDomainSocketAtPath((dir / ("sock" + std::to_string(large))).string());
    ASSERT_TRUE(listened) << listened.why();
    const int size = bufferSize(listener.socket(), SO_SNDBUF);
    // Doubling asks for 2 * fresh and the kernel keeps 4 * fresh. How far the steps get is left
    // open; the buffer only has to grow.
    if (large) {
      EXPECT_EQ(size, 4 * fresh);
    } else {
      EXPECT_GT(size, fresh);
    }
  }
}

}  // namespace
}  // namespace ha
