// labels: unit
// The typed readers and writers of the task dictionaries: the reading rules of each kind
// (numbers and strings where the platform's accessors take them, numbers only for counts
// and sizes, objects by class), the fallbacks of the display counts, errors, and the C
// types written.
#include <gtest/gtest.h>

#include "filemanager/tasks/discrete_task_arguments.h"

namespace {

using ha::Error;
using ha::NumType;
using ha::Value;
using ha::tasks::DiscreteTaskArguments;

// Builds a dictionary with a single entry under the raw key, so the tests pin the key names as
// well as the reading rules.
DiscreteTaskArguments with(const char* key, Value v) { return DiscreteTaskArguments({{key, std::move(v)}}); }

TEST(DiscreteTaskArguments, EachKindReadsNumbersStringsAndOtherClassesByItsRule) {
  // One value with the answer expected from each of five readers. The same value is stored under
  // each reader's key in turn, so a row shows how the rules differ for identical input.
  struct Case {
    const char* what;
    Value value;
    bool flag;        // "abort"
    int32_t integer;  // "stat"
    double real;      // "prog"
    uint32_t count;   // "count"
    uint64_t size;    // "size"
  };
  // The real 2.5 is cut to 2 by the integer, count and size readers, and only progress keeps the
  // fraction. The string "7" reads as 7 for status and progress but as 0 for count and size, which
  // take numbers only. "YES" sets the flag yet is 0 as a number. 0x100000005 is 4294967301: status
  // and count keep its low 32 bits, 5, while progress and size keep the whole value.
  const Case cases[] = {
      {"absent", Value(), false, 0, 0, 0, 0},
      {"number 7", Value(7), true, 7, 7, 7, 7},
      {"flag given as 2", Value(2), true, 2, 2, 2, 2},
      {"boolean", Value::boolean(true), true, 1, 1, 1, 1},
      {"real 2.5", Value(2.5), true, 2, 2.5, 2, 2},
      {"string \"7\"", Value("7"), true, 7, 7, 0, 0},
      {"string \"YES\"", Value("YES"), true, 0, 0, 0, 0},
      {"string \"0\"", Value("0"), false, 0, 0, 0, 0},
      {"data", Value(ha::Bytes{1}), false, 0, 0, 0, 0},
      {"array", Value::array({Value(1)}), false, 0, 0, 0, 0},
      {"above 32 bits", Value::uinteger(0x100000005ull, NumType::ULongLong), true, 5, 4294967301.0, 5, 0x100000005ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto at = [&](const char* key) {
      // A null value in the table stands for a missing key, so the dictionary is left empty and no
      // null is stored in it.
      return c.value.isNull() ? DiscreteTaskArguments() : with(key, c.value);
    };
    EXPECT_EQ(at("abort").taskShouldAbort(), c.flag);
    EXPECT_EQ(at("stat").taskStatus(), c.integer);
    EXPECT_EQ(at("prog").taskProgress(), c.real);
    EXPECT_EQ(at("count").taskItemCount(), c.count);
    EXPECT_EQ(at("size").taskItemSize(), c.size);
  }
}

TEST(DiscreteTaskArguments, ObjectsAreGivenOnlyWithTheirClass) {
  EXPECT_EQ(with("dUseName", Value("name")).taskUseDestinationName(), "name");
  // A number is not turned into a string: an object of another class reads as if it were absent.
  EXPECT_EQ(with("dUseName", Value(5)).taskUseDestinationName(), std::nullopt);
  EXPECT_EQ(with("data", Value(ha::Bytes{1, 2})).taskData(), (ha::Bytes{1, 2}));
  EXPECT_EQ(with("data", Value("12")).taskData(), std::nullopt);
  EXPECT_EQ(with("cTimestamp", Value::date(100)).taskCreationTimestamp(), 100.0);
  // A plain number is refused as a timestamp even though the date above reads back as the same
  // 100.
  EXPECT_EQ(with("cTimestamp", Value(100)).taskCreationTimestamp(), std::nullopt);
  // An empty array still counts as given, so a caller can tell it from an absent one.
  EXPECT_TRUE(with("cItems", Value::array()).taskCreatedItems());
  EXPECT_FALSE(with("cItems", Value("a")).taskCreatedItems());
  EXPECT_FALSE(with("metadata", Value::array()).taskMetadata());
}

TEST(DiscreteTaskArguments, DisplayCountsFallBackToTheirCountsOnlyWhenAbsent) {
  EXPECT_EQ(with("count", Value(7)).taskDisplayItemCount(), 7u);
  DiscreteTaskArguments both({{"count", Value(7)}, {"dispCt", Value(3)}});
  EXPECT_EQ(both.taskDisplayItemCount(), 3u);
  // The key dispCt is present but holds a string, which a count does not accept. The answer is 0
  // and not the 7 of count, because the fallback depends on the key being absent and not on its
  // value being readable.
  DiscreteTaskArguments unusable({{"count", Value(7)}, {"dispCt", Value("3")}});
  EXPECT_EQ(unusable.taskDisplayItemCount(), 0u);
  // The processed display count falls back in the same way, to pCount.
  EXPECT_EQ(with("pCount", Value(4)).taskProcessedDisplayCount(), 4u);
}

TEST(DiscreteTaskArguments, ErrorsTravelAsDomainAndCode) {
  struct Case {
    const char* what;
    Value err;
    // Empty when the reader must report no error at all.
    std::optional<std::pair<std::string, int64_t>> read;
  };
  // An error needs a domain and, for OSStatus, a code other than 0. Codes are read like other
  // 32-bit integers: 0x100000002 becomes 2, and the string "13" becomes 13.
  const Case cases[] = {
      {"OSStatus code 0 is no error", Value::dictionary({{"d", Value("NSOSStatusErrorDomain")}, {"c", Value(0)}}),
       std::nullopt},
      {"Cocoa 3072", Value::dictionary({{"d", Value("NSCocoaErrorDomain")}, {"c", Value(3072)}}),
       std::make_pair(std::string("NSCocoaErrorDomain"), int64_t(3072))},
      {"the code's low 32 bits", Value::dictionary({{"d", Value("NSPOSIXErrorDomain")}, {"c", Value(int64_t(0x100000002))}}),
       std::make_pair(std::string("NSPOSIXErrorDomain"), int64_t(2))},
      {"code as a string", Value::dictionary({{"d", Value("NSPOSIXErrorDomain")}, {"c", Value("13")}}),
       std::make_pair(std::string("NSPOSIXErrorDomain"), int64_t(13))},
      {"not a dictionary", Value("error"), std::nullopt},
      {"no domain", Value::dictionary({{"c", Value(5)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = with("err", c.err).taskError();
    // This has to stop the test on a mismatch, because *c.read below is valid only when both sides
    // hold a value.
    ASSERT_EQ(e.has_value(), c.read.has_value());
    if (e) {
      EXPECT_EQ(std::make_pair(e->domain(), e->code()), *c.read);
    }
  }
}

TEST(DiscreteTaskArguments, WritersStoreTheClientsCTypesAndRemoveAbsentObjects) {
  DiscreteTaskArguments d;
  d.setTaskStatus(-10);
  d.setTaskItemCount(3);
  d.setTaskItemSize(8);
  d.setTaskProgress(50);
  d.setTaskShouldAbort(false);
  d.setTaskError(Error::userCanceledError());
  const auto& w = d.dictionary();
  // The values are small enough for any integer type, so only numType() shows that each writer
  // picks its own type and does not fit it to the value.
  EXPECT_EQ(w.at("stat").numType(), NumType::Int);
  EXPECT_EQ(w.at("count").numType(), NumType::ULong);
  EXPECT_EQ(w.at("size").numType(), NumType::ULongLong);
  EXPECT_TRUE(w.at("prog").isReal());
  EXPECT_TRUE(w.at("abort").isBoolean()) << "NO is written too";
  EXPECT_EQ(w.at("err"), Value::dictionary({{"d", Value("NSCocoaErrorDomain")},
                                            {"c", Value::integer(3072, NumType::LongLong)}}));
  // The type of the code is asked for separately, so the check does not depend on whether
  // comparing two values also compares their number types.
  EXPECT_EQ(w.at("err").find("c")->numType(), NumType::LongLong);

  // Passing nullopt must erase what an earlier call stored: err was written above, and dUseName is
  // written and cleared here. The key itself has to go, since readers such as the display counts
  // treat an absent key differently from an unusable value.
  d.setTaskError(std::nullopt);
  d.setTaskUseDestinationName("n");
  d.setTaskUseDestinationName(std::nullopt);
  EXPECT_FALSE(d.dictionary().count("err"));
  EXPECT_FALSE(d.dictionary().count("dUseName"));
}

}  // namespace
