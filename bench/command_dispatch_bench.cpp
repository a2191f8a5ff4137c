// Dispatch overhead of a file command: table look-up, argument decoding by position and
// result packing, around an operation that does nothing.
#include <benchmark/benchmark.h>

#include "frontend/command_args.h"
#include "frontend/core_file_manager.h"

using namespace ha;

namespace {

CommandReply noOperation(VLCoreFileManager&, const CommandArgs& a) {
  benchmark::DoNotOptimize(a.bytePath(0));
  return {Value(a.intValue(1) + a.intValue(2)), 0};
}

Value threeArguments() {
  Value args = Value::dictionary();
  args.set("0", Value::data(Bytes{'/', 's', 'r', 'v', '/', 'f', 'i', 'l', 'e', 0}));
  args.set("1", Value(501));
  args.set("2", Value(20));
  return args;
}

// The row of 1158 (byte path, int, int -> int) with an operation that does nothing.
void BM_DispatchThreeArguments(benchmark::State& state) {
  VLCoreFileManager fe;
  CommandRow row = *findCommand(1158);
  row.handler = noOperation;
  Value args = threeArguments();
  for (auto _ : state) {
    const CommandRow* found = findCommand(1158);
    benchmark::DoNotOptimize(found);
    CommandReply reply = fe.executeCommandRow(row, args, 0);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DispatchThreeArguments);

// A whole session command with three arguments, operation included (a property of an
// unknown threaded command).
void BM_SetPropertyForCommand(benchmark::State& state) {
  VLCoreFileManager fe;
  Value args = Value::dictionary();
  args.set("0", Value("PAUSE"));
  args.set("1", Value(int64_t(42)));
  args.set("2", Value::boolean(true));
  int32_t lastError = 0;
  for (auto _ : state) {
    CommandReply reply = fe.executeSerializedCommand(10012, args, lastError);
    lastError = *reply.code;
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SetPropertyForCommand);

}  // namespace

BENCHMARK_MAIN();
