// Cost of putting records into a client's form: the bulk catalog reply (16 slots) and a
// single stat record, for the widest and the narrowest big-endian client.
#include <benchmark/benchmark.h>

#include "frontend/records/client_form.h"

namespace {

void CatalogBlock(benchmark::State& state) {
  ha::FSCatalogInfoBlock block{};
  const ha::ClientForm form{true, state.range(0) == 64, true};
  for (auto _ : state) benchmark::DoNotOptimize(ha::catalogInfoBlockToClient(block, form));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof block));
}
BENCHMARK(CatalogBlock)->Arg(64)->Arg(32);

void Stat(benchmark::State& state) {
  ha::StructStat st{};
  const bool wide = state.range(0) == 64;
  const ha::ClientForm form{true, wide, wide};
  for (auto _ : state) benchmark::DoNotOptimize(ha::statToClient(st, form));
}
BENCHMARK(Stat)->Arg(64)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
