// labels: unit parser
// Peak heap use while decoding hostile inputs of at most 1,000 bytes: the decoders bound
// it by the input size, far below 64 MiB. Counted through the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "archive_test_support.h"
#include "base/archive/keyed_archive.h"
#include "base/archive/sequential_archive.h"
#include "support/test_paths.h"

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

}  // namespace

void* operator new(size_t n) {
  // A size prefix keeps the count exact on delete.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = gLive += n;
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {}
  return static_cast<char*>(p) + 16;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  gLive -= *reinterpret_cast<size_t*>(base);
  std::free(base);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using ha::Bytes;
using ha::Value;
using namespace ha::archive_test;

// Peak bytes held during f, above what was live before it.
template <typename F>
size_t peakDuring(F&& f) {
  size_t base = gLive.load();
  gPeak = base;
  f();
  return gPeak.load() - base;
}

std::vector<Bytes> hostileInputs(const std::string& corpus) {
  std::vector<Bytes> inputs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(HA_SOURCE_DIR) + "/fuzz/corpus/" + corpus)) {
    Bytes b = readFile(e.path().string());
    if (b.size() > 1000) b.resize(1000);
    inputs.push_back(b);
    // The same with its length heads and counts corrupted to large values.
    for (uint8_t& c : b)
      if (c == 0x01 || c == 0x02) c = 0x7F;
    inputs.push_back(b);
  }
  return inputs;
}

constexpr size_t k64MiB = size_t(64) << 20;

TEST(ArchiveAllocation, SequentialDecoderStaysSmallOnHostileInput) {
  std::vector<Bytes> inputs = hostileInputs("typedstream_fuzz");
  inputs.push_back(expansionBomb(60));
  // 330 nested arrays, beyond the depth limit.
  Bytes deep = concat({{0x04, 0x0B}, text("streamtyped"), {0x81, 0xE8, 0x03}, {0x84, 0x01, '@'}});
  for (int i = 0; i < 330 && deep.size() < 997; ++i) deep = concat({deep, {0x84, 0x85, 0x92}});
  inputs.push_back(deep);
  size_t worst = 0;
  for (const Bytes& in : inputs) {
    ASSERT_LE(in.size(), 1000u);
    worst = std::max(worst, peakDuring([&] { (void)ha::unarchiveSequential(in); }));
  }
  EXPECT_LT(worst, k64MiB);
  RecordProperty("peak_bytes", std::to_string(worst));
  std::printf("sequential: worst peak %zu bytes over %zu inputs\n", worst, inputs.size());
}

TEST(ArchiveAllocation, KeyedDecoderStaysSmallOnHostileInput) {
  std::vector<Bytes> inputs = hostileInputs("keyed_archive_fuzz");
  Value::Array objects = {Value("$null"), Value::dictionary({{"$classname", Value("NSArray")}}), Value("boom")};
  for (int level = 0; level < 40; ++level) {
    uint64_t prev = objects.size() - 1;
    objects.push_back(Value::dictionary(
        {{"NS.objects", Value::array({Value::uid(prev), Value::uid(prev)})}, {"$class", Value::uid(1)}}));
  }
  Value bomb = Value::dictionary({{"$archiver", Value("NSKeyedArchiver")},
                                  {"$version", Value(int64_t(100000))},
                                  {"$top", Value::dictionary({{"root", Value::uid(objects.size() - 1)}})},
                                  {"$objects", Value::array(objects)}});
  inputs.push_back(ha::writePropertyList(bomb, ha::PlistFormat::Binary).value());
  size_t worst = 0;
  for (const Bytes& in : inputs) {
    ASSERT_LE(in.size(), 1500u);  // the bomb's equal references are written one by one
    worst = std::max(worst, peakDuring([&] { (void)ha::unarchiveKeyed(in); }));
  }
  EXPECT_LT(worst, k64MiB);
  std::printf("keyed: worst peak %zu bytes over %zu inputs\n", worst, inputs.size());
}

}  // namespace
