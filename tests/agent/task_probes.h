#pragma once
// Background tasks as a logged-in test client drives them: probes of a task's number, the
// wait for its end, and the whole item stream of a load.
#include <cstdint>
#include <string>
#include <utility>

#include "file_command_calls.h"
#include "support/wait_until.h"

namespace ha::test {

inline constexpr uint32_t kTaskProbe = 1195, kTaskEnd = 1196, kTaskBeginLoad = 1203;

// A number entry of a probe's reply; -999 where it has none.
inline int64_t taskEntry(const Value& reply, const char* key) {
  const Value* v = reply.find(key);
  return v ? v->longLongValue() : -999;
}

inline std::pair<Value, int32_t> probeTask(ProtocolClient& client, const Value& number,
                                           Value::Dictionary arguments = {}) {
  return askAgent(client, kTaskProbe, argumentSet({number, Value(std::move(arguments))}));
}

// Probes until the task no longer runs (its status is not 1); the last answer. `each` runs
// before every probe (a test's own checks while the task runs).
template <typename Each>
std::pair<Value, int32_t> probeUntilEnded(ProtocolClient& client, const Value& number, Each each) {
  std::pair<Value, int32_t> answer;
  EXPECT_TRUE(waitUntil(
      [&] {
        each();
        answer = probeTask(client, number);
        return taskEntry(answer.first, "stat") != 1;
      },
      300));
  return answer;
}
inline std::pair<Value, int32_t> probeUntilEnded(ProtocolClient& client, const Value& number) {
  return probeUntilEnded(client, number, [] {});
}

// A load's counting pass's reply, its last reply and code, and every piece of its stream.
struct LoadedStream {
  Value counted;
  Value last;
  int32_t code = -1;
  Bytes stream;
};

// Loads the item `name` of `folder`: waits through the counting pass, unpauses the load and
// takes every piece until it ends; then ends the task's number.
inline LoadedStream loadItemStream(ProtocolClient& client, const std::string& folder, const std::string& name) {
  LoadedStream loaded;
  auto [number, code] =
      askAgent(client, kTaskBeginLoad, argumentSet({Value(folder), Value::array({Value(name)}), Value::dictionary()}));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        loaded.counted = probeTask(client, number).first;
        return taskEntry(loaded.counted, "pfDone") == 1 || taskEntry(loaded.counted, "stat") != 1;
      },
      300));
  loaded.last = loaded.counted;
  auto answer = probeTask(client, number, {{"unpause", Value::boolean(true)}});
  EXPECT_TRUE(waitUntil(
      [&] {
        if (!answer.first.isDictionary()) return true;
        loaded.last = answer.first;
        if (const Value* d = loaded.last.find("data"))
          loaded.stream.insert(loaded.stream.end(), d->dataValue().begin(), d->dataValue().end());
        if (taskEntry(loaded.last, "stat") != 1) return true;
        answer = probeTask(client, number);
        return false;
      },
      300));
  loaded.code = answer.second;
  (void)askAgent(client, kTaskEnd, number);
  return loaded;
}

}  // namespace ha::test
