// labels: unit parser
// What decoding builds, charged to an allowance: the charges cover the heap the values
// really take (measured with glibc's own figures), a list of shared references stops when
// the allowance runs out, whatever its input size, and an allowance that may ask for more
// lets an ordinary large value through.
#include "base/build_allowance.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "base/archive/sequential_archive.h"
#include "base/plist.h"
#include "support/resident_pages.h"
#include "support/shared_reference_list.h"

namespace {

using ha::Bytes;
using ha::BuildAllowance;
using ha::Value;

// Encodes sample values, decodes them under a BuildAllowance and compares what was charged with
// the growth of the heap. encode and decode hide the three forms behind one enum, so the same
// samples run through each form. The later tests leave the heap aside and look at how the
// allowance itself behaves: a fixed one that runs out, one whose callback grants more up to a cap,
// and one whose callback always agrees.
constexpr uint64_t kMiB = uint64_t(1) << 20;

// Heap in use, small blocks and mapped ones, all arenas.
uint64_t heapInUse() {
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks; without the
  // second term a big array would go unseen.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

Value manyOf(size_t n, const std::function<Value(size_t)>& make) {
  Value::Array a;
  for (size_t i = 0; i < n; ++i) a.push_back(make(i));
  return Value(std::move(a));
}

// The number makes each key distinct, so there are n entries, and a key of 30 or more characters
// is too long for a string's inline buffer and takes heap of its own.
Value dictionaryOf(size_t n) {
  Value::Dictionary d;
  for (size_t i = 0; i < n; ++i) d.emplace("key number " + std::to_string(i) + " of the dictionary", Value(int64_t(i)));
  return Value(std::move(d));
}

enum class Form { BinaryList, XmlList, Archive };

Bytes encode(const Value& v, Form form) {
  std::optional<Bytes> bytes = form == Form::BinaryList ? ha::writePropertyList(v, ha::PlistFormat::Binary)
                               : form == Form::XmlList  ? ha::writePropertyList(v, ha::PlistFormat::XML)
                                                        : ha::archiveSequential(v);
  // A failed encoding becomes empty bytes, which the heap test rejects before it decodes.
  return bytes.value_or(Bytes());
}

std::optional<Value> decode(const Bytes& bytes, Form form, BuildAllowance& allowance) {
  if (form == Form::Archive) {
    ha::ArchiveLimits limits;
    // The limits hold only a pointer, so the charges land in the caller's object and can be read
    // once decoding is over.
    limits.allowance = &allowance;
    return ha::unarchiveSequential(bytes, nullptr, limits);
  }
  ha::PlistReadLimits limits;
  limits.allowance = &allowance;
  return ha::parsePropertyList(bytes, nullptr, nullptr, limits);
}

TEST(BuildAllowance, ChargesCoverTheHeapTheDecodedValuesTake) {
  if (ha::test::kSanitizerAllocator) GTEST_SKIP() << "glibc's figures do not see a sanitizer's allocator";
  const struct {
    const char* what;
    Value value;
  } cases[] = {
      {"small integers", manyOf(50000, [](size_t i) { return Value(int64_t(i)); })},
      {"short strings", manyOf(25000, [](size_t i) { return Value("s" + std::to_string(i)); })},
      {"long strings", manyOf(5000, [](size_t i) { return Value(std::string(100 + i % 50, 'x')); })},
      {"data", manyOf(5000, [](size_t i) { return Value::data(Bytes(40 + i % 100, 7)); })},
      {"dictionary", dictionaryOf(12000)},
      {"arrays of one", manyOf(12000, [](size_t i) { return manyOf(1, [i](size_t) { return Value(int64_t(i)); }); })},
  };
  for (const Form form : {Form::BinaryList, Form::XmlList, Form::Archive}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in form " + std::to_string(int(form)));
      const Bytes bytes = encode(c.value, form);
      ASSERT_FALSE(bytes.empty());
      // 2^40 bytes is far beyond what these samples need, so the allowance only counts here and
      // does not stop the decoding.
      BuildAllowance allowance(uint64_t(1) << 40);
      ::malloc_trim(0);
      // The encoded bytes exist before this reading and the decoded value is still alive at the
      // next one, so the difference is what decoding left on the heap.
      const uint64_t before = heapInUse();
      std::optional<Value> decoded = decode(bytes, form, allowance);
      const uint64_t taken = heapInUse() - before;
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(decoded->isEqual(c.value));
      EXPECT_GE(allowance.charged(), taken) << "charged less than the value takes";
      // The fixed 1 MiB keeps small samples from failing on rounding. For 2 MiB taken, charges
      // from 2 to 9 MiB pass.
      EXPECT_LE(allowance.charged(), 4 * taken + kMiB) << "charged far more than the value takes";
    }
  }
}

// 2 MiB of input referring two million times to a string of 1 KiB (2 GiB as values).
TEST(BuildAllowance, SharedReferencesStopWhenTheAllowanceRunsOut) {
  const Bytes list = ha::test::sharedReferenceList(1024, 2'000'000);
  BuildAllowance fixed(64 * kMiB);
  std::string error;
  ha::PlistReadLimits limits;
  limits.allowance = &fixed;
  EXPECT_FALSE(ha::parsePropertyList(list, &error, nullptr, limits));
  EXPECT_TRUE(fixed.exhausted()) << error;
  // A charge that does not fit must not be added to the total, so the total stays within the limit
  // even after the refusal.
  EXPECT_LE(fixed.charged(), 64 * kMiB);

  uint64_t granted = 0;
  BuildAllowance growing(kMiB, [&](uint64_t more) {
    // The refused request is not added to granted. With the first 1 MiB, the charges can therefore
    // reach 129 MiB at most.
    if (granted + more > 128 * kMiB) return false;
    granted += more;
    return true;
  });
  limits.allowance = &growing;
  EXPECT_FALSE(ha::parsePropertyList(list, &error, nullptr, limits));
  EXPECT_TRUE(growing.exhausted());
  EXPECT_LE(growing.charged(), kMiB + 128 * kMiB);
  // The last request may be refused well before the cap is reached, so granted can end below 128
  // MiB; the bound leaves 28 MiB for that.
  EXPECT_GE(granted, 100 * kMiB) << "it asked for more until none came";
}

TEST(BuildAllowance, AGrowingAllowanceLetsALargeValueThrough) {
  const Value big = manyOf(100000, [](size_t i) { return Value("entry " + std::to_string(i)); });
  const Bytes list = encode(big, Form::BinaryList);
  int asked = 0;
  // The condition holds on each call, so this counts the requests and grants them all.
  BuildAllowance allowance(1024, [&](uint64_t) { return ++asked > 0; });
  ha::PlistReadLimits limits;
  limits.allowance = &allowance;
  const auto decoded = ha::parsePropertyList(list, nullptr, nullptr, limits);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(big));
  EXPECT_FALSE(allowance.exhausted());
  EXPECT_GT(asked, 0);
  // Starting from 1024 bytes, a request for each value would make about 100000 calls.
  EXPECT_LT(asked, 10) << "more comes in steps, not per value";
}

}  // namespace
