// labels: unit
// The copy commands' dictionaries: the parameter record read from the client's one-letter
// keys, and the result and status dictionaries written back.
#include <gtest/gtest.h>

#include <cstring>

#include "base/classic_dates.h"
#include "base/threaded_command_pool.h"
#include "frontend/copy_param_dictionaries.h"

using namespace ha;

namespace {

// Lets an expected or sent dictionary be written as a braced list of keys and values right where
// it is used.
Value dict(Value::Dictionary d) { return Value::dictionary(std::move(d)); }
Value yes() { return Value::boolean(true); }

// Every byte of the record but its object fields, which a test looks at by name.
CopyParams withoutObjects(CopyParams p) {
  // The argument is already a copy, so dropping its pointers here leaves the caller's record with
  // its error list and link reference.
  p.figures.metadataErrors.reset();
  p.options.linkReferencePath.reset();
  return p;
}
// Compares named fields, not memory, so a field added to the record goes unchecked until it is
// added here. The last group, from verifyEachFile on, is checked only in the first argument and
// only against zero or null. The parsed record must therefore come first and the expected one
// second.
bool sameBytes(const CopyParams& a, const CopyParams& b) {
  // Objects are compared apart; the rest must be equal field for field.
  CopyParams x = withoutObjects(a), y = withoutObjects(b);
  return x.options.bufferSize == y.options.bufferSize && x.options.linkMatchOptions == y.options.linkMatchOptions &&
         x.options.destinationIsDropBox == y.options.destinationIsDropBox && x.options.failIfForkExists == y.options.failIfForkExists &&
         x.options.verifyCopy == y.options.verifyCopy && x.options.recordMetadataErrors == y.options.recordMetadataErrors &&
         x.options.returnMetadataErrors == y.options.returnMetadataErrors && x.options.preserveComments == y.options.preserveComments &&
         x.options.preserveACLs == y.options.preserveACLs && x.options.preserveEAs == y.options.preserveEAs &&
         x.options.preserveHFSCompression == y.options.preserveHFSCompression && x.options.ignoreResourceForks == y.options.ignoreResourceForks &&
         x.options.ignoreAliasFiles == y.options.ignoreAliasFiles && x.options.collectFirstFolderExtra == y.options.collectFirstFolderExtra &&
         x.options.synchronousWrites == y.options.synchronousWrites && x.options.useShortDelay == y.options.useShortDelay &&
         x.options.skipLinkMetadata == y.options.skipLinkMetadata && x.options.trackLatestDate == y.options.trackLatestDate &&
         x.found.verifyEachFile == 0 && x.options.verifyByHash == 0 && x.options.ignoreDataForks == 0 &&
         x.found.linkingDisabled == 0 && x.options.maxFolderDepth == 0 && x.options.commandID == 0 && !x.options.uiDelegate && !x.options.commandPool;
}

struct ParamCase {
  const char* name;
  Value dictionary;
  CopyParams expected;
};

// The baseline the cases start from: an absent "M" leaves preserveEAs on, and only an explicit
// false turns it off.
CopyParams zerosAndKeepAttributes() {
  CopyParams p{};
  p.options.preserveEAs = 1;
  return p;
}

// Each case is the baseline plus what its keys should change. The loop at the end parses every
// dictionary and compares the plain fields, then looks at the two object fields directly, because
// sameBytes drops them.
TEST(CopyParamsFromDictionary, SetsTheFieldsOfTheOneLetterKeys) {
  std::vector<ParamCase> cases;
  cases.push_back({"empty: zeros but for keeping attributes", Value::dictionary(), zerosAndKeepAttributes()});
  // A value of the wrong type is read like an empty dictionary, even when its text is one of the
  // keys.
  cases.push_back({"not a dictionary", Value("P"), zerosAndKeepAttributes()});
  {
    CopyParams p = zerosAndKeepAttributes();
    p.options.bufferSize = 65536;
    // -1 sent as a 64-bit integer must arrive as its low 32 bits, all of them set.
    p.options.linkMatchOptions = 0xFFFFFFFF;
    cases.push_back({"sizes", dict({{"P", Value(int32_t(65536))}, {"U", Value(int64_t(-1))}}), p});
  }
  // A negative size is the optimal one, never 2^64 minus something.
  cases.push_back({"negative size", dict({{"P", Value(int32_t(-4096))}}), zerosAndKeepAttributes()});
  // A negative size sent as text ends as 0, as the negative number above does.
  cases.push_back({"size as text", dict({{"P", Value("-1")}}), zerosAndKeepAttributes()});
  {
    // Starts from plain zeros, not the baseline, because "M" is false here and preserveEAs must
    // end at 0. The fifteen fields set below answer the fifteen keys in the loop, so a new flag
    // key needs an entry in both lists.
    CopyParams p{};
    p.options.destinationIsDropBox = p.options.failIfForkExists = p.options.verifyCopy = p.options.recordMetadataErrors = 1;
    p.options.returnMetadataErrors = p.options.preserveComments = p.options.preserveACLs = p.options.preserveHFSCompression = 1;
    p.options.ignoreResourceForks = p.options.ignoreAliasFiles = p.options.collectFirstFolderExtra = p.options.synchronousWrites = 1;
    p.options.useShortDelay = p.options.skipLinkMetadata = p.options.trackLatestDate = 1;
    Value::Dictionary all;
    for (const char* key : {"2", "3", "4", "5", "6", "7", "E", "F", "V", "W", "N", "O", "C", "D", "Y"}) all[key] = yes();
    all["M"] = Value::boolean(false);
    all["Q"] = yes();  // no such key: ignored
    cases.push_back({"every flag, attributes off", dict(all), p});
  }
  {
    // The number 7 must be stored as 1: a flag records that the value was set, not the value
    // itself.
    CopyParams p = zerosAndKeepAttributes();
    p.options.verifyCopy = 1;
    cases.push_back({"a number as a flag", dict({{"4", Value(int32_t(7))}}), p});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyParams got = copyParamsFromDictionary(c.dictionary);
    EXPECT_TRUE(sameBytes(got, c.expected));
    // A fresh error list each time, empty; no link reference without "T".
    ASSERT_TRUE(got.figures.metadataErrors);
    EXPECT_EQ(*got.figures.metadataErrors, Value::array());
    EXPECT_FALSE(got.options.linkReferencePath);
  }
  // "T" has its own check because the comparison in the loop ignores object fields.
  auto withT = copyParamsFromDictionary(dict({{"T", Value("/ref")}}));
  ASSERT_TRUE(withT.options.linkReferencePath);
  EXPECT_EQ(*withT.options.linkReferencePath, Value("/ref"));
  // Both lists are empty, so this compares the pointers and not the contents. A list shared
  // between two parses would show one copy's errors in the result of another.
  EXPECT_NE(copyParamsFromDictionary(Value()).figures.metadataErrors, copyParamsFromDictionary(Value()).figures.metadataErrors);
}

// The reply expected for the figures set in the test below. The figures all differ, so two keys
// swapped in the reply would show, and the number types are spelled out because they are part of
// the expected value.
Value nineKeys(int32_t code, Value errors = Value::array()) {
  return dict({{"8", Value(code)},
               {"9", std::move(errors)},
               {"G", Value::integer(10, NumType::LongLong)},
               {"H", Value(1.5)},
               {"J", Value(0.25)},
               {"I", Value(int32_t(3))},
               {"K", Value::integer(11, NumType::LongLong)},
               {"L", Value::integer(12, NumType::LongLong)},
               {"Z", Value::integer(13, NumType::LongLong)}});
}

TEST(CopyResultDictionary, HoldsTheFiguresAndTheSidesOfAFailure) {
  // Parsing an empty dictionary, rather than zeroing a record, supplies the error list that "9"
  // reports and that is appended to further down.
  CopyParams p = copyParamsFromDictionary(Value::dictionary());
  p.figures.bytesCopied = 10, p.figures.copyTime = 1.5, p.figures.overheadTime = 0.25, p.figures.itemsCopied = 3;
  p.figures.bytesRead = 11, p.figures.bytesWritten = 12, p.figures.totalDataSize = 13;
  EXPECT_EQ(copyResultDictionary(0, p), nineKeys(0));

  // The sides of an error show only when set, and only for a failure or a dated copy.
  p.failure.source = 1;
  p.failure.path = std::make_shared<Value>("/src/bad");
  EXPECT_EQ(copyResultDictionary(0, p), nineKeys(0));
  // With a failing code the same record also gives "Q" for the source side and "S" for the path.
  Value failed = nineKeys(-36);
  failed.set("Q", yes());
  failed.set("S", Value("/src/bad"));
  EXPECT_EQ(copyResultDictionary(-36, p), failed);

  p.figures.metadataErrors->arrayValue().push_back(dict({{"E", Value(int32_t(1))}, {"P", Value("/x")}}));
  const double when = 700000000;
  // The date alone brings "X" into a reply whose code is 0. "Q" and "S" come with it because the
  // failure fields set earlier are still in the record.
  GU_UTCDateTimeFromDate(when, &p.figures.latestDate);
  Value dated = nineKeys(0, Value::array({dict({{"E", Value(int32_t(1))}, {"P", Value("/x")}})}));
  dated.set("X", Value::date(when));
  dated.set("Q", yes());
  dated.set("S", Value("/src/bad"));
  EXPECT_EQ(copyResultDictionary(0, p), dated);
}

// The status of an asynchronous copy, from its command's properties.
TEST(CopyStatusDictionary, AnswersRunningTheFiguresOrTheCodeOfACopyNotStarted) {
  // Without a command ID the reply is the given code under "8" and nothing else.
  auto fm = VLFileManager::create();
  EXPECT_EQ(copyStatusDictionary(*fm, std::nullopt, -43), dict({{"8", Value(int32_t(-43))}}));

  auto pool = fm->threadedCommands().pool();
  // Holds the command in its running state until the status has been read. Use only EXPECT until
  // the gate opens: an ASSERT would leave the test with the command still looping.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  CommandID running = pool->runCommand(
      [gate](CommandID, VLBThreadedCommandPool&) {
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      Value::dictionary(), fm);
  EXPECT_EQ(copyStatusDictionary(*fm, running),
            dict({{"8", Value(int32_t(10102))}, {"A", Value::integer(running, NumType::LongLong)}}));
  gate->store(true);

  // Runs a command that does nothing but set the given properties and its error code, then waits
  // for it. The value returned is negative for the command that ended with 0 and positive for the
  // one that failed, and it is what the status calls below take.
  auto finished = [&](int32_t code, Value::Dictionary properties) {
    CommandID id = pool->runCommand(
        [code, properties](CommandID id, VLBThreadedCommandPool& p) {
          for (const auto& [k, v] : properties) p.setProperty(k, id, v);
          p.setProperty(ThreadedCommandRecord::kErrorCode, id, Value(code));
        },
        Value::dictionary(), fm);
    return fm->threadedCommands().waitForCompletion(id, 30);
  };
  // Finished well, no figures reported: zeros, and one item copied.
  CommandID quiet = finished(0, {});
  ASSERT_LT(quiet, 0);
  // Unlike nineKeys this has no "Z", since no total size was reported. "I" is 1 because a copy
  // that ended with 0 counts as one item.
  Value zeros = dict({{"8", Value(int32_t(0))},
                      {"9", Value::array()},
                      {"G", Value::integer(0, NumType::LongLong)},
                      {"H", Value(0.0)},
                      {"J", Value(0.0)},
                      {"I", Value(int32_t(1))},
                      {"K", Value::integer(0, NumType::LongLong)},
                      {"L", Value::integer(0, NumType::LongLong)}});
  EXPECT_EQ(copyStatusDictionary(*fm, quiet), zeros);
  // Reading the status of this finished copy uses the command up, so anything else wanted from it
  // must be read first.
  EXPECT_EQ(fm->threadedCommands().status(quiet), 10102);  // disposed of

  // A failure carries the sides and the path; the date and size only where reported.
  CommandID bad = finished(-36, {{"SERR", yes()}, {"EPTH", Value("/src/bad")}, {"DXSIZ", Value(int64_t(5))}});
  ASSERT_GT(bad, 0);
  Value failed = zeros;
  failed.set("8", Value(int32_t(-36)));
  failed.set("I", Value(int32_t(0)));
  failed.set("Q", yes());
  failed.set("S", Value("/src/bad"));
  failed.set("Z", Value(int64_t(5)));
  EXPECT_EQ(copyStatusDictionary(*fm, bad), failed);
}

}  // namespace
