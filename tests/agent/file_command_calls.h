#pragma once
// Numbered file commands of a logged-in test client: the argument set and the answer, and
// fixtures of an agent beside a loop-mounted volume (of a given type, or ext4 with a small
// tree).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_session_fixture.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"

namespace ha::test {

// The reply's value (null when it has none) and its code; (null, -1) when no reply came.
inline std::pair<Value, int32_t> askAgent(ProtocolClient& client, uint32_t code, Value arguments) {
  auto reply = client.call(agentRequest(FourCC(code), std::move(arguments)));
  EXPECT_TRUE(reply) << code;
  if (!reply) return {Value(), -1};
  return {reply->value ? *reply->value : Value(), reply->header.errCode};
}

// The arguments "0", "1", ... of a command with two or more.
inline Value argumentSet(std::initializer_list<Value> values) {
  Value::Dictionary d;
  int i = 0;
  for (const auto& v : values) d[std::to_string(i++)] = v;
  return Value::dictionary(d);
}

// A byte path or byte name: the text's bytes as data.
inline Value dataOf(const std::string& s) { return Value(Bytes(s.begin(), s.end())); }

// A fork name (HFSUniStr255, big-endian) as the reference fork commands take it.
inline Value forkNameArgument(std::u16string_view text) {
  Bytes b(512);
  b[1] = uint8_t(text.size());
  for (size_t i = 0; i < text.size(); ++i) b[2 + 2 * i + 1] = uint8_t(text[i]);
  return Value(b);
}

// One command of a table: its arguments and the answer (value and code) expected.
struct CommandCase {
  const char* what;
  uint32_t code;
  Value arguments;
  std::pair<Value, int32_t> answer;
};

// An agent and its logged-in client beside a loop-mounted volume of volumeType(), on the
// fixture class `Base`. Needs root; skips without a private network.
template <typename Base>
struct AgentBesideVolume : Base {
  std::optional<LoopVolume> volume;
  RunningAgent agent;
  ProtocolClient client;

  virtual std::string volumeType() const = 0;
  // What the fixture puts on the volume before the agent starts, and then the test.
  virtual void populate() {}
  virtual void prepare() {}
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    volume.emplace(volumeType());
    ASSERT_TRUE(volume->ready());
    ASSERT_NO_FATAL_FAILURE(populate());
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
  }
  std::string path(const std::string& name) const { return (*volume / name).string(); }
  std::pair<Value, int32_t> ask(uint32_t code, Value arguments) { return askAgent(client, code, std::move(arguments)); }
  static Value args(std::initializer_list<Value> values) { return argumentSet(values); }
};

// An empty volume of the parameter's type (ext4, xfs or btrfs).
struct FileCommandsOnVolume : AgentBesideVolume<::testing::TestWithParam<const char*>> {
  std::string volumeType() const override { return GetParam(); }
};

// An ext4 volume holding "file" (0644, "content"), "folder" (0750) and "link" (to file).
struct FileCommandsOnExt4 : AgentBesideVolume<::testing::Test> {
  std::string volumeType() const override { return "ext4"; }
  void populate() override {
    std::ofstream(path("file")) << "content";
    ASSERT_EQ(::chmod(path("file").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  }
  // Asks each case in order and expects its answer.
  template <size_t N>
  void expectAnswers(const CommandCase (&cases)[N]) {
    for (const auto& c : cases) {
      auto answer = ask(c.code, c.arguments);
      EXPECT_EQ(answer, c.answer) << c.what << ": " << answer.first.describe();
    }
  }
  static Value bytes(const std::string& s) { return dataOf(s); }
};

}  // namespace ha::test
