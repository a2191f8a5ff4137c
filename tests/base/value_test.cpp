// labels: unit parser
#include "base/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

using ha::NumType;
using ha::Value;

TEST(Value, NumbersKeepTheirCType) {
  struct Case {
    Value v;
    NumType t;
    bool isUnsigned;
  };
  // The casts pick the constructor, and with it the number type that must come back. 1 << 63 is
  // one more than the largest int64_t, so it can only be held unsigned.
  const Case cases[] = {
      {Value(int8_t(-1)), NumType::Char, false},      {Value(uint8_t(1)), NumType::UChar, true},
      {Value(int16_t(-2)), NumType::Short, false},    {Value(uint16_t(2)), NumType::UShort, true},
      {Value(int32_t(-3)), NumType::Int, false},      {Value(uint32_t(3)), NumType::UInt, true},
      {Value(int64_t(-4)), NumType::LongLong, false}, {Value(uint64_t(1) << 63), NumType::ULongLong, true},
      {Value(1.5), NumType::Double, false},           {Value(1.5f), NumType::Float, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.numType(), c.t) << c.v.describe();
    EXPECT_EQ(c.v.isUnsigned(), c.isUnsigned) << c.v.describe();
  }
  EXPECT_EQ(Value(uint64_t(1) << 63).unsignedLongLongValue(), uint64_t(1) << 63);
  EXPECT_TRUE(Value::boolean(true).isBoolean());
  EXPECT_FALSE(Value::boolean(true) == Value(int8_t(1)));  // booleans stay apart from integers
  // Operator == tells a boolean from a number, while isEqual compares what they amount to, so true
  // equals 1 here.
  EXPECT_TRUE(Value::boolean(true).isEqual(Value(int8_t(1))));
}

TEST(Value, AccessorsFollowThePlatformSemantics) {
  struct Case {
    Value v;
    int32_t i;
    int64_t ll;
    bool b;
    double d;
  };
  // Text is read as a number up to the first character that doesn't fit, so "  -7xyz" gives -7 and
  // "abc" gives 0. Results outside the range stop at its limit: 99999999999 fits int64_t but gives
  // the largest int32_t. Fractions are cut toward zero, -2.9 to -2. The truth of text is not taken
  // from its number: "yes" is true although its intValue is 0.
  const Case cases[] = {
      {Value("12"), 12, 12, true, 12.0},
      {Value("  -7xyz"), -7, -7, true, -7.0},
      {Value("abc"), 0, 0, false, 0.0},
      {Value("99999999999"), std::numeric_limits<int32_t>::max(), 99999999999LL, true, 99999999999.0},
      {Value("yes"), 0, 0, true, 0.0},
      {Value("007"), 7, 7, true, 7.0},
      {Value("0"), 0, 0, false, 0.0},
      {Value(2.9), 2, 2, true, 2.9},
      {Value(-2.9), -2, -2, true, -2.9},
      {Value(1e300), std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max(), true, 1e300},
      {Value::boolean(true), 1, 1, true, 1.0},
      {Value(Value::Array{}), 0, 0, false, 0.0},
      {Value(), 0, 0, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.describe());
    EXPECT_EQ(c.v.intValue(), c.i);
    EXPECT_EQ(c.v.longLongValue(), c.ll);
    EXPECT_EQ(c.v.boolValue(), c.b);
    EXPECT_DOUBLE_EQ(c.v.doubleValue(), c.d);
  }
}

TEST(Value, ContainersCopyDeeply) {
  Value d;
  // Subscripting a null value makes it a dictionary and adds the missing key, so the next line
  // builds two levels at once.
  d["a"] = Value(Value::Array{Value(1), Value("x")});
  d["b"]["c"] = Value(int64_t(5));
  Value copy = d;
  // One change lands in a nested array and one in a nested dictionary. If the copy shared either,
  // d would show it below.
  copy["a"].push(Value(2));
  copy["b"]["c"] = Value("changed");
  EXPECT_EQ(d["a"].count(), 2u);
  EXPECT_EQ(d.find("b")->find("c")->longLongValue(), 5);
  EXPECT_EQ(copy.find("a")->count(), 3u);
  EXPECT_FALSE(d == copy);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.find("a"), nullptr);
}

TEST(Value, DataIsSharedByCopiesAndTakenOnlyFromTheLastOwner) {
  using ha::Bytes;
  Value original = Value::data(Bytes(1000, 7));
  Value copy = original;
  EXPECT_EQ(copy.sharedData(), original.sharedData());  // no bytes copied
  Value dictionary = Value::dictionary({{"d", original}});
  EXPECT_EQ(dictionary.find("d")->sharedData(), original.sharedData());

  const Bytes taken = copy.takeData();  // shared: a copy comes out, the others keep theirs
  EXPECT_EQ(taken, Bytes(1000, 7));
  EXPECT_EQ(original.dataValue(), Bytes(1000, 7));
  EXPECT_TRUE(copy.isData());
  EXPECT_TRUE(copy.dataValue().empty());

  // The take above left copy without the bytes, so dropping the dictionary's reference makes
  // original the last owner. Without this line the next take would copy, and the address check
  // would fail.
  dictionary = Value();
  const uint8_t* bytes = original.dataValue().data();
  const Bytes moved = original.takeData();  // the last owner: the bytes move out
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_TRUE(original.dataValue().empty());
  EXPECT_EQ(Value("text").sharedData(), nullptr);
  EXPECT_TRUE(Value("text").takeData().empty());
}

TEST(Value, DataMadeOnDemandIsMadeInPartsForAWriterAndWholeOnceForEveryoneElse) {
  using ha::Bytes;
  // 12293 bytes: three full steps of 4096 and a rest of 5, so the short last part is tested too.
  constexpr size_t kSize = 3 * 4096 + 5;
  int makings = 0;
  // i * 131 alone repeats every 256 bytes and would make all the 4096-byte steps alike. Adding the
  // step number makes them differ, so a repeated or swapped part is noticed.
  auto byteAt = [](size_t i) { return uint8_t(i * 131 + (i >> 12)); };
  // Each copy of the maker runs from the start; it counts the bytes it was asked for.
  const Value made = Value::dataMadeOnDemand(kSize, [&, next = size_t(0)](uint8_t* at, size_t offset, size_t count) mutable {
    // next belongs to one copy of the maker, so the calls of a run must follow one another without
    // gaps from offset 0. makings is shared by all copies and counts the runs by their first call.
    EXPECT_EQ(offset, next);
    if (offset == 0) ++makings;
    for (size_t i = 0; i < count; ++i) at[i] = byteAt(offset + i);
    next = offset + count;
  });
  EXPECT_TRUE(made.isData());
  EXPECT_EQ(made.dataSize(), kSize);
  Bytes expected(kSize);
  for (size_t i = 0; i < kSize; ++i) expected[i] = byteAt(i);

  // Parts in whole steps of the maker, growing eightfold up to the largest; a second writer
  // makes the bytes again, the same.
  struct Writer {
    size_t first, largest;
    std::vector<size_t> parts;
  } writers[] = {{5000, 5000, {4096, 4096, 4096, 5}}, {1000, 8192, {4096, 8192, 5}}};
  // A first size of 5000 is cut to one step of 4096, and 1000 is raised to one. In the second case
  // eight times 4096 would be 32768, which the largest size holds to 8192, leaving 12293 - 4096 -
  // 8192 = 5.
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.first);
    Bytes written;
    std::vector<size_t> parts;
    EXPECT_TRUE(made.writeDataInParts(w.first, w.largest, [&](std::span<const uint8_t> part) {
      parts.push_back(part.size());
      written.insert(written.end(), part.begin(), part.end());
      return true;
    }));
    EXPECT_EQ(parts, w.parts);
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(made.dataIsMadeOnDemand());  // never held whole
  }
  EXPECT_EQ(makings, 2);

  // Copied before the bytes exist, so the checks below show that making them through one copy
  // serves the other as well.
  const Value copy = made;
  EXPECT_EQ(copy.dataValue(), expected);  // made whole once, for every copy
  EXPECT_EQ(made.sharedData(), copy.sharedData());
  EXPECT_FALSE(made.dataIsMadeOnDemand());
  EXPECT_EQ(made, Value::data(expected));
  EXPECT_EQ(makings, 3);
  int partsOfWhole = 0;
  // Once the bytes are held whole the part sizes no longer matter: all 12293 come in a single
  // part, and the maker does not run again.
  EXPECT_TRUE(made.writeDataInParts(5000, 5000, [&](std::span<const uint8_t> part) {
    ++partsOfWhole;
    return part.size() == kSize;
  }));
  EXPECT_EQ(partsOfWhole, 1);
  EXPECT_EQ(makings, 3);
}

TEST(Value, WrongTypeReadsAreHarmless) {
  // The const matters: on a const value arrayValue and dictionaryValue only read and answer with
  // something empty, while on a changeable one they open it for writing, as the next test shows.
  const Value s("text");
  EXPECT_TRUE(s.dataValue().empty());
  EXPECT_TRUE(s.arrayValue().empty());
  EXPECT_TRUE(s.dictionaryValue().empty());
  EXPECT_EQ(s.find("k"), nullptr);
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.stringValue(), "text");
}

// Writing into a value of another type is a caller's mistake: debug builds stop there;
// release builds make the value the container asked for, so no write vanishes or lands
// in another value.
TEST(Value, WritingIntoAValueOfAnotherTypeStopsDebugBuildsAndKeepsTheWriteInRelease) {
  Value text("text"), number(7);
  // A debug build runs the statement in a child process, so the value here stays as it was. With
  // NDEBUG it runs in place, and the checks below rely on its effect.
  EXPECT_DEBUG_DEATH(text.arrayValue().push_back(Value(1)), "no array");
  EXPECT_DEBUG_DEATH(number.dictionaryValue().emplace("k", Value(2)), "no dictionary");
#ifdef NDEBUG
  EXPECT_EQ(text, Value(Value::Array{Value(1)}));
  EXPECT_EQ(number, Value(Value::Dictionary{{"k", Value(2)}}));
  Value a("a"), b("b");
  // Both references are taken before either is written, so that a shared scratch array would show
  // the write in b.
  Value::Array& intoA = a.arrayValue();
  Value::Array& intoB = b.arrayValue();
  intoA.push_back(Value(1));
  EXPECT_TRUE(intoB.empty());  // each its own, never one shared scratch
#endif
}
