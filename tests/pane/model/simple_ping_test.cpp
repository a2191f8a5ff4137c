// labels: integration
// The reachability ping in a private network namespace with its loopback up: the socket it
// picks by net.ipv4.ping_group_range and privilege, replies from 127.0.0.1, a foreign
// reply while the kernel answers no echo, an unknown host that sends nothing, and the
// matcher of replies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pane/model/simple_ping.h"
#include "platform/process_spawn.h"
#include "support/network_namespace.h"
#include "support/test_paths.h"

using namespace ha;

namespace {

constexpr const char* kExpectedVariable = "HA_TEST_PING_EXPECTED";

bool writeSysctl(const std::string& name, const std::string& value) {
  std::ofstream out("/proc/sys/net/ipv4/" + name);
  out << value;
  out.flush();
  return bool(out);
}

// Icmp OutEchos of this thread's namespace (/proc/net/snmp).
long outEchos() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Icmp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "OutEchos") return std::stol(number);
  }
  return -1;
}

PingSocketKind socketKind() {
  int fd = -1;
  PingSocketKind kind{};
  EXPECT_EQ(CreateSocketForCommunicationWithHost("127.0.0.1", 9, &fd, &kind), 0);
  if (fd >= 0) ::close(fd);
  return kind;
}

// The helper's side, run as an ordinary user: pings 127.0.0.1 once and expects the result
// the environment names.
TEST(PingHelper, DISABLED_PingsTheLoopback) {
  const char* expected = std::getenv(kExpectedVariable);
  ASSERT_TRUE(expected);
  int replies = 0;
  EXPECT_EQ(SimplePing("127.0.0.1", 1, 1, true, &replies), std::atoi(expected));
}

TEST(SimplePing, BadArgumentsAre22) {
  int replies = 0;
  EXPECT_EQ(SimplePing("127.0.0.1", 0, 1, true, &replies), 22);
  EXPECT_EQ(SimplePing("127.0.0.1", -1, 1, true, &replies), 22);
  EXPECT_EQ(SimplePing("127.0.0.1", 1, 0, true, &replies), 22);
  EXPECT_EQ(SimplePing(nullptr, 1, 1, true, &replies), 22);
  bool replied = false;
  EXPECT_EQ(WaitAndPrintICMPs(-1, 0, true, &replied), 22);
  EXPECT_EQ(WaitAndPrintICMPs(-1, 1, true, nullptr), 22);
  EXPECT_EQ(replies, 0);
}

// Which datagrams count, for process 0x12345 (only its low 16 bits travel).
TEST(SimplePing, MatchesRepliesByIdentifierOnRawSocketsAndBySequenceOnDatagramOnes) {
  constexpr pid_t kPid = 0x12345;
  auto raw = [](uint8_t ihl, uint8_t type, uint16_t id, size_t icmpBytes) {
    std::vector<uint8_t> d(size_t(ihl) * 4 + icmpBytes, 0);
    d[0] = uint8_t(0x40 | ihl);
    d[size_t(ihl) * 4] = type;
    if (icmpBytes >= 6) std::memcpy(d.data() + ihl * 4 + 4, &id, 2);
    return d;
  };
  auto datagram = [](uint8_t type, uint16_t sequence, size_t bytes) {
    std::vector<uint8_t> d(bytes, 0);
    d[0] = type;
    if (bytes >= 8) std::memcpy(d.data() + 6, &sequence, 2);
    return d;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    PingSocketKind kind;
    bool counts;
  };
  const Case cases[] = {
      {"raw reply with our identifier", raw(5, 0, 0x2345, 48), PingSocketKind::Raw, true},
      {"raw reply after IP options", raw(6, 0, 0x2345, 48), PingSocketKind::Raw, true},
      {"raw reply of another process", raw(5, 0, 0x1234, 48), PingSocketKind::Raw, false},
      {"the full pid is not the identifier", raw(5, 0, 0x0001, 48), PingSocketKind::Raw, false},
      {"raw echo request", raw(5, 8, 0x2345, 48), PingSocketKind::Raw, false},
      {"raw reply of 47 bytes", raw(5, 0, 0x2345, 47), PingSocketKind::Raw, false},
      {"raw header longer than the datagram", raw(15, 0, 0x2345, 0), PingSocketKind::Raw, false},
      {"datagram reply with our sequence", datagram(0, 3, 48), PingSocketKind::Datagram, true},
      {"datagram reply with another sequence", datagram(0, 4, 48), PingSocketKind::Datagram, false},
      {"datagram request", datagram(8, 3, 48), PingSocketKind::Datagram, false},
      {"datagram reply of 47 bytes", datagram(0, 3, 47), PingSocketKind::Datagram, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsEchoReplyForUs(c.bytes.data(), c.bytes.size(), c.kind, kPid, 3), c.counts) << c.what;

  uint8_t request[kEchoRequestSize];
  BuildEchoRequest(request, 0x2345, 7);
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(InternetChecksum(request, sizeof request), 0);  // the checksum makes the sum complete
  uint16_t id, sequence;
  std::memcpy(&id, request + 4, 2);
  std::memcpy(&sequence, request + 6, 2);
  EXPECT_EQ(id, 0x2345);
  EXPECT_EQ(sequence, 7);
  EXPECT_EQ(std::memcmp(request + 8, std::vector<uint8_t>(24).data(), 24), 0);
}

class PingInNamespace : public ::testing::Test {
 protected:
  void SetUp() override { HA_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(PingInNamespace, GroupInRangeUsesADatagramSocketAndCountsTheReply) {
  ASSERT_TRUE(writeSysctl("ping_group_range", "0 0"));
  EXPECT_EQ(socketKind(), PingSocketKind::Datagram);
  int replies = 0;
  EXPECT_EQ(SimplePing("127.0.0.1", 1, 1, true, &replies), 0);
  EXPECT_EQ(replies, 1);
  replies = 0;
  EXPECT_EQ(SimplePing("localhost", 2, 1, true, &replies), 0);
  EXPECT_EQ(replies, 2);
}

TEST_F(PingInNamespace, RootOutsideTheRangeUsesARawSocket) {
  ASSERT_TRUE(writeSysctl("ping_group_range", "1 0"));
  EXPECT_EQ(socketKind(), PingSocketKind::Raw);
  int replies = 0;
  EXPECT_EQ(SimplePing("127.0.0.1", 1, 1, true, &replies), 0);
  EXPECT_EQ(replies, 1);
}

TEST_F(PingInNamespace, AnOrdinaryUserOutsideTheRangeGetsNoSocket) {
  ASSERT_TRUE(writeSysctl("ping_group_range", "1 0"));
  ::setenv(kExpectedVariable, "1", 1);
  auto status = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            std::filesystem::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=PingHelper.*"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The kernel answers no echo; another process's reply arrives first and ends the single
// receive without counting.
TEST_F(PingInNamespace, AForeignReplyEndsASingleReceiveUncounted) {
  ASSERT_TRUE(writeSysctl("ping_group_range", "1 0"));
  ASSERT_TRUE(writeSysctl("icmp_echo_ignore_all", "1"));
  const std::string sender = std::string(HA_PYTHON) + " " + HA_SOURCE_DIR +
                             "/tests/pane/model/echo_reply_sender.py " +
                             std::to_string((::getpid() + 1) & 0xFFFF) + " 1.5";
  FILE* out = ::popen(sender.c_str(), "r");
  ASSERT_TRUE(out);
  char line[16] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  ASSERT_STREQ(line, "ready\n");
  int replies = 0;
  EXPECT_EQ(SimplePing("127.0.0.1", 1, 5, true, &replies), 0);
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(::pclose(out), 0);
}

TEST_F(PingInNamespace, AnUnknownHostIs65AndSendsNothing) {
  ASSERT_TRUE(writeSysctl("ping_group_range", "0 0"));
  const long before = outEchos();
  ASSERT_GE(before, 0);
  int replies = 0;
  EXPECT_EQ(SimplePing("no-such-host.invalid", 1, 1, true, &replies), 65);
  EXPECT_EQ(outEchos(), before);
  EXPECT_EQ(replies, 0);
}

}  // namespace
