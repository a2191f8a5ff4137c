// FIFO throughput from a producer thread to a consumer thread, next to a plain memcpy of the
// same bytes, so that the ratio means something on any machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "base/fifo_buffer.h"

namespace {

// Times 64 MiB passing in 64 KiB chunks through a 512 KiB FIFO between two threads, then the same
// chunks copied by memcpy on one thread, both drawing on one shared source buffer.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kBuffer = 512u << 10;
constexpr size_t kChunk = 64u << 10;

const ha::Bytes& source() {
  // Built on the first call, which both benchmarks make before their timed loops.
  static const ha::Bytes bytes = [] {
    ha::Bytes b(kTotal);
    // The shift keeps 4 KiB blocks from repeating: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 131 + (i >> 12));
    return b;
  }();
  return bytes;
}

void BM_FIFOProducerToConsumer(benchmark::State& state) {
  const ha::Bytes& src = source();
  ha::Bytes dst(kTotal);
  for (auto _ : state) {
    auto fifo = VLBFIFOBuffer::initWithBufferSize(kBuffer);
    std::thread producer([&] {
      for (size_t at = 0; at < kTotal; at += kChunk) fifo->writeData(std::span(src).subspan(at, kChunk));
      fifo->setWriteLocked(true);
    });
    // Ends by count, after 1024 reads, not on the write lock.
    for (size_t at = 0; at < kTotal; at += kChunk) {
      std::optional<ha::Bytes> piece = fifo->readDataOfSize(kChunk);
      benchmark::DoNotOptimize(piece->data());
    }
    // The producer captures fifo by reference, so it must finish before fifo is destroyed.
    producer.join();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_FIFOProducerToConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpySameBytes(benchmark::State& state) {
  const ha::Bytes& src = source();
  ha::Bytes dst(kTotal);
  for (auto _ : state) {
    for (size_t at = 0; at < kTotal; at += kChunk) std::memcpy(dst.data() + at, src.data() + at, kChunk);
    benchmark::DoNotOptimize(dst.data());
    // Makes the copied bytes count as observed, so the copies can't be optimised away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
