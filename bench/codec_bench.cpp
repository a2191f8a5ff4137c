// The codec next to the raw zlib and LZ4 calls it wraps, on the same 4 MiB buffer in the
// same run. The raw calls allocate their output like a caller would (uninitialised).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

#include "base/general_codec.h"

namespace {

constexpr size_t kSize = 4 << 20;

// Word salad with some noise: compresses about 3:1 with zlib, like listings and records.
const ha::Bytes& input() {
  // Built by the first call and shared by every benchmark after that, so all of them work on the
  // same bytes. The fixed seed makes the data repeat from run to run as well.
  static const ha::Bytes data = [] {
    const std::string words[] = {"catalog ", "fork ",    "volume ", "alias ",    "tag ",
                                 "Users/",   "Library/", ".plist ", "resource ", "data "};
    std::mt19937 rng(42);
    ha::Bytes b;
    b.reserve(kSize);
    while (b.size() < kSize) {
      const std::string& w = words[rng() % 10];
      b.insert(b.end(), w.begin(), w.end());
      // About one word in four is followed by a random byte, which breaks up the repeats the
      // compressors would otherwise find.
      if (rng() % 4 == 0) b.push_back(uint8_t(rng()));
    }
    // The last round can overshoot: from kSize - 1 bytes, "resource " and a noise byte reach kSize
    // + 9. The cut restores the exact size that the decompressors are given as their output size.
    b.resize(kSize);
    return b;
  }();
  return data;
}

VLBGeneralCodec codec(int32_t format) {
  VLBGeneralCodec c = *VLBGeneralCodec::initWithCompressionFormat(format);
  c.setReductionThreshold(0);
  return c;
}

// Counts uncompressed bytes in both directions, so compression and decompression rates can be
// compared whatever the ratio.
void finish(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize)); }

void BM_RawZlibCompress(benchmark::State& state) {
  const ha::Bytes& in = input();
  for (auto _ : state) {
    // Goes in as the buffer's capacity and comes back as the compressed length, so it has to be
    // set again in each iteration. compressBound covers the worst case, so incompressible input
    // fits too.
    uLongf n = compressBound(uLong(in.size()));
    std::unique_ptr<Bytef[]> out(new Bytef[n]);
    compress2(out.get(), &n, in.data(), uLong(in.size()), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.get());
  }
  finish(state);
}

void BM_CodecZlibCompress(benchmark::State& state) {
  const VLBGeneralCodec c = codec(VLBGeneralCodec::kZLib);
  for (auto _ : state) benchmark::DoNotOptimize(c.compressData(input()));
  finish(state);
}

void BM_RawZlibDecompress(benchmark::State& state) {
  const ha::Bytes block = *codec(VLBGeneralCodec::kZLib).compressData(input());
  for (auto _ : state) {
    std::unique_ptr<Bytef[]> out(new Bytef[kSize]);
    uLongf n = kSize;
    // The codec's block has 8 bytes in front of the zlib stream; raw zlib must start after them
    // and get a length shorter by 8.
    uncompress(out.get(), &n, block.data() + 8, uLong(block.size() - 8));
    benchmark::DoNotOptimize(out.get());
  }
  finish(state);
}

void BM_CodecZlibDecompress(benchmark::State& state) {
  const VLBGeneralCodec c = codec(VLBGeneralCodec::kZLib);
  const ha::Bytes block = *c.compressData(input());
  for (auto _ : state) benchmark::DoNotOptimize(c.deCompressData(block, kSize));
  finish(state);
}

void BM_RawLZ4Compress(benchmark::State& state) {
  const ha::Bytes& in = input();
  for (auto _ : state) {
    const int bound = LZ4_compressBound(int(in.size()));
    std::unique_ptr<char[]> out(new char[size_t(bound)]);
    // The call returns the number of bytes written; handing that to DoNotOptimize keeps the result
    // in use.
    benchmark::DoNotOptimize(
        LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.get(), int(in.size()), bound));
  }
  finish(state);
}

void BM_CodecLZ4Compress(benchmark::State& state) {
  const VLBGeneralCodec c = codec(VLBGeneralCodec::kLZ4);
  for (auto _ : state) benchmark::DoNotOptimize(c.compressData(input()));
  finish(state);
}

void BM_RawLZ4Decompress(benchmark::State& state) {
  const ha::Bytes block = *codec(VLBGeneralCodec::kLZ4).compressData(input());
  for (auto _ : state) {
    std::unique_ptr<char[]> out(new char[kSize]);
    // Skips the same 8 leading bytes. A raw LZ4 block does not record its own length, so the exact
    // compressed size must be passed; kSize limits what may be written to the output.
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data() + 8), out.get(),
                                                 int(block.size() - 8), int(kSize)));
  }
  finish(state);
}

void BM_CodecLZ4Decompress(benchmark::State& state) {
  const VLBGeneralCodec c = codec(VLBGeneralCodec::kLZ4);
  const ha::Bytes block = *c.compressData(input());
  for (auto _ : state) benchmark::DoNotOptimize(c.deCompressData(block, kSize));
  finish(state);
}

}  // namespace

// Benchmarks run in the order they are registered, so each raw call is reported directly before
// the codec call it is compared with.
BENCHMARK(BM_RawZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlibDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecZlibDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLZ4Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecLZ4Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLZ4Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecLZ4Decompress)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
