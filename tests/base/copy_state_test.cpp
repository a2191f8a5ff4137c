// labels: unit concurrency
// A threaded command's copy state as its copy, its waiter and its client share it: the
// client's keys reach the command's own state and no other's, and the client's take of the
// byte count loses nothing the copy adds meanwhile.
#include "base/copy_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/threaded_command_pool.h"
#include "support/gate.h"

using ha::CommandID;
using ha::Value;
using ha::test::Gate;
using Record = ThreadedCommandRecord;

namespace {

std::shared_ptr<void> anyTarget() { return std::make_shared<int>(0); }

TEST(CopyState, TheClientsKeysReachTheirOwnCommandsStateAlone) {
  VLBThreadedCommandPool pool(2);
  Gate gate;
  auto held = [&](CommandID, VLBThreadedCommandPool&) { gate.wait(); };
  const CommandID first = pool.runCommand(held, Value::dictionary(), anyTarget());
  const CommandID second = pool.runCommand(held, Value::dictionary(), anyTarget());
  auto firstState = pool.copyState(first), secondState = pool.copyState(second);
  ASSERT_TRUE(firstState && secondState);
  // As a copy starts: its count and requests exist from then on.
  secondState->dataCopied.set(0);
  secondState->pause.set(false);

  pool.setProperty(Record::kAbort, first, Value::boolean(true));
  pool.setProperty(Record::kSkip, -first, Value::boolean(true));  // a negated ID names it too
  pool.setProperty(Record::kDataCopied, first, Value(uint64_t(4096)));
  EXPECT_TRUE(firstState->abort.isOn());
  EXPECT_TRUE(firstState->skip.isOn());
  EXPECT_EQ(firstState->dataCopied.value(), 4096u);

  EXPECT_FALSE(secondState->abort.isOn());
  EXPECT_FALSE(secondState->skip.isOn());
  EXPECT_EQ(secondState->dataCopied.value(), 0u);
  EXPECT_TRUE(pool.getProperty(Record::kAbort, second).isNull()) << "never asked";
  EXPECT_EQ(pool.getProperty(Record::kPause, second), Value::boolean(false));
  EXPECT_EQ(pool.getProperty(Record::kDataCopied, second), Value(uint64_t(0)));
  // The record's other values are not the state's: a key of the state is not kept twice.
  pool.setProperty(Record::kResult, first, Value("done"));
  EXPECT_EQ(pool.getProperty(Record::kResult, first), Value("done"));
  EXPECT_EQ(ha::copyStateProperty(*firstState, Record::kResult), std::nullopt);
  gate.open();
  pool.stop();
  EXPECT_EQ(pool.getProperty(Record::kAbort, first), Value::boolean(true)) << "kept with the ended record";
}

// The client's read-and-reset of "DCPY" while the copy keeps adding: every byte is counted
// once, in a take or in what is left at the end.
TEST(CopyState, TakingTheCountLosesNoByteTheCopyAddsMeanwhile) {
  ha::CopyState state;
  state.dataCopied.set(0);
  constexpr uint64_t kAdds = 200000;
  std::atomic<bool> done{false};
  std::thread copy([&] {
    for (uint64_t i = 0; i < kAdds; ++i) state.dataCopied.add(1);
    done = true;
  });
  uint64_t taken = 0;
  while (!done.load()) taken += state.dataCopied.takeIfNotZero().value_or(0);
  copy.join();
  taken += state.dataCopied.takeIfNotZero().value_or(0);
  EXPECT_EQ(taken, kAdds);
  EXPECT_EQ(state.dataCopied.value(), 0u);
}

}  // namespace
