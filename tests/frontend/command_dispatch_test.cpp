// labels: unit parser
#include <gtest/gtest.h>

#include <set>

#include "base/kept_memory.h"
#include "filemanager/core/file_manager.h"
#include "frontend/command_args.h"
#include "frontend/core_file_manager.h"
#include "session_front_end.h"
#include "frontend/user_group_mapper.h"
#include "../filemanager/console_capture.h"

using namespace ha;

namespace {

using K = ArgKind;
using R = ResultKind;

// Feeds command rows and numbered commands to a session's front end and checks decoding, replies
// and session state. Most decoding and reply tests build a row of their own with a small handler,
// so each argument or result kind can be tried without a real operation; the others send command
// numbers as a client would. A payload is taken apart into arguments by the row's kinds, the
// handler runs, and its reply is shaped by the row's result kinds. Failures show up in the
// session's last error, which tests reset before a check that depends on it.
Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value d = Value::dictionary();
  for (auto& [k, v] : entries) d.set(k, v);
  return d;
}

// What a handler saw, for the decoding tests.
struct Seen {
  // These point to values owned by the call, so after it the tests only ask whether they are null.
  const Value* objects[kMaxCommandArgs] = {};
  int64_t numbers[kMaxCommandArgs] = {};
  double real = 0;
  std::string path;
  std::string bytePath;
  FSRefBytes ref{};
};
// Global because a row holds its handler as a plain function, which has no place for captured
// state.
Seen gSeen;

CommandReply recordArgs(VLCoreFileManager&, const CommandArgs& a) {
  // Cleared on every call, so values left by an earlier command can't satisfy a later check.
  gSeen = {};
  for (size_t i = 0; i < kMaxCommandArgs; ++i) {
    gSeen.objects[i] = a.object(i);
    gSeen.numbers[i] = a.longValue(i);
  }
  // The typed getters read fixed slots: text in 0, a real number in 1, a byte path in 2 and a file
  // reference in 3. A row that uses this handler has to place its kinds accordingly.
  gSeen.real = a.doubleValue(1);
  gSeen.path = a.string(0);
  gSeen.bytePath = std::string(a.bytePath(2));
  gSeen.ref = a.fsRef(3);
  return {};
}

TEST(CommandArguments, NumberedKeysByKind) {
  CommandRow row{
      1,  "probe:",  CommandFamily::Session, {K::Path, K::Double, K::BytePath, K::FSRef, K::Int, K::Bool}, R::None, {},
      {}, recordArgs};
  ha::test::SessionFrontEnd fe;
  // The zero byte ends the path: of these six bytes only "/tmp" is seen, not the 'x' after it.
  Bytes path{'/', 't', 'm', 'p', 0, 'x'};
  fe.executeCommandRow(row, dict({{"0", Value("/srv")},
                                  {"1", Value("2.5")},
                                  {"2", Value::data(path)},
                                  {"3", Value::data(Bytes{1, 2, 3})},
                                  {"4", Value(" 12")},
                                  {"5", Value("YES")},
                                  {"9", Value(1)}}));
  EXPECT_EQ(gSeen.path, "/srv");
  EXPECT_EQ(gSeen.real, 2.5);
  EXPECT_EQ(gSeen.bytePath, "/tmp");
  FSRefBytes ref{};
  // Three bytes are fewer than a reference holds; the rest is filled with zeros.
  ref[0] = 1, ref[1] = 2, ref[2] = 3;
  EXPECT_EQ(gSeen.ref, ref);
  EXPECT_EQ(gSeen.numbers[4], 12);  // a string read as an int
  // The text "YES" reads as true, and a Boolean argument is seen as 1 through the integer getter.
  EXPECT_EQ(gSeen.numbers[5], 1);
}

TEST(CommandArguments, WrongClassesAndMissingKeysReadAsAbsent) {
  CommandRow row{1,
                 "probe:",
                 CommandFamily::Session,
                 {K::Path, K::Double, K::BytePath, K::FSRef, K::Dictionary, K::Int},
                 R::None,
                 {},
                 {},
                 recordArgs};
  ha::test::SessionFrontEnd fe;
  // Slots 0, 2 and 4 hold values of the wrong class, while 1 and 3 are missing altogether. Both
  // cases must look the same to a handler: a null object and an empty or zero value.
  fe.executeCommandRow(row, dict({{"0", Value(5)},
                                  {"2", Value("not data")},
                                  {"4", Value(Value::Array{})},
                                  {"5", Value(Value::Array{Value(3)})}}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(gSeen.objects[i], nullptr) << i;
  EXPECT_EQ(gSeen.path, "");
  EXPECT_EQ(gSeen.real, 0.0);
  EXPECT_EQ(gSeen.ref, FSRefBytes{});
  EXPECT_EQ(gSeen.numbers[5], 0);  // an array has no int value
  // A payload that is not a dictionary gives a command of several arguments nothing.
  fe.executeCommandRow(row, Value("/srv"));
  EXPECT_EQ(gSeen.objects[0], nullptr);
}

TEST(CommandArguments, OneArgumentIsThePayloadItself) {
  CommandRow row{1, "probe:", CommandFamily::Session, {K::Path}, R::None, {}, {}, recordArgs};
  ha::test::SessionFrontEnd fe;
  fe.executeCommandRow(row, Value("/srv"));
  EXPECT_EQ(gSeen.path, "/srv");
  // With a single argument the payload is not unpacked, so a dictionary with key "0" is merely a
  // value of the wrong class for a path.
  fe.executeCommandRow(row, dict({{"0", Value("/srv")}}));
  EXPECT_EQ(gSeen.path, "");
}

// Fills no result slot, which leaves the defaults to the row's result kinds.
CommandReply noSlots(VLCoreFileManager&, const CommandArgs&) { return Value::array(); }

TEST(CommandResults, SetsAreNeverNilAndScalarsAlwaysAppear) {
  ha::test::SessionFrontEnd fe;
  CommandRow objects{1, "probe", CommandFamily::Session, {}, R::Set, {R::Object, R::Object}, {}, noSlots};
  // Empty object slots are left out, but the reply is still an empty dictionary, not null.
  EXPECT_EQ(fe.executeCommandRow(objects, {}), Value::dictionary());
  CommandRow scalars{1, "probe", CommandFamily::Session, {}, R::Set, {R::Bool, R::Object, R::Short}, {}, noSlots};
  Value set = fe.executeCommandRow(scalars, {});
  // Scalars are filled in with false and 0, while the missing object in slot 1 is left out. The
  // keys keep their slot numbers, so "2" doesn't move up to "1".
  EXPECT_EQ(set, dict({{"0", Value::boolean(false)}, {"2", Value(int16_t(0))}}));
}

TEST(CommandResults, NumbersCarryTheRowsType) {
  ha::test::SessionFrontEnd fe;
  fe.executeSerializedCommand(1008, Value(int16_t(-43)));
  Value code = fe.executeSerializedCommand(1009, {});
  // The value went in as a 16-bit number and comes out as 32-bit: the row decides the type, not
  // what was stored.
  EXPECT_EQ(code, Value(int32_t(-43)));
  EXPECT_EQ(fe.executeSerializedCommand(1047, {}).numType(), NumType::LongLong);
  EXPECT_EQ(fe.executeSerializedCommand(1307, {}).numType(), NumType::ULongLong);
  EXPECT_EQ(fe.executeSerializedCommand(1006, {}), Value::boolean(false));
  EXPECT_EQ(fe.executeSerializedCommand(1166, {}), Value(int32_t(0x8000000)));
}

TEST(SessionCommands, LastErrorPassesThroughUntouched) {
  ha::test::SessionFrontEnd fe;
  fe.executeSerializedCommand(1004, {});  // unknown: -909
  EXPECT_EQ(fe.executeSerializedCommand(1165, {}), Value(int32_t(0)));
  // The successful command in between has not cleared the error, so a client can still ask for it
  // later.
  EXPECT_EQ(fe.lastError(), -909);
  fe.executeSerializedCommand(1008, Value("12"));
  EXPECT_EQ(fe.executeSerializedCommand(1009, {}), Value(int32_t(12)));
  EXPECT_EQ(fe.lastError(), 12);
}

TEST(SessionCommands, RandomBlocks) {
  ha::test::SessionFrontEnd fe;
  // A size of zero or less is raised to one byte; the reply is never empty.
  EXPECT_EQ(fe.executeSerializedCommand(1167, Value(0)).dataValue().size(), 1u);
  EXPECT_EQ(fe.executeSerializedCommand(1167, Value(-5)).dataValue().size(), 1u);
  Bytes block = fe.executeSerializedCommand(1167, Value(12)).dataValue();
  ASSERT_EQ(block.size(), 12u);
  // Every eight bytes hold one random() value as a little-endian 64-bit word, so bytes 4 to 7 are
  // its upper half and stay zero.
  EXPECT_EQ(block[4] | block[5] | block[6] | block[7], 0);  // random() stays below 2^31
  // A large block: little-endian words in random()'s range, spread over all of it.
  Bytes large = fe.executeSerializedCommand(1167, Value(8 * 4096)).dataValue();
  ASSERT_EQ(large.size(), 8u * 4096);
  std::set<uint64_t> words;
  uint64_t highest = 0;
  for (size_t i = 0; i < large.size(); i += 8) {
    uint64_t w = 0;
    // Goes from the highest byte down, which rebuilds the little-endian word on a machine of
    // either byte order.
    for (int b = 7; b >= 0; --b) w = (w << 8) | large[i + size_t(b)];
    EXPECT_LT(w, uint64_t(1) << 31);
    words.insert(w);
    highest = std::max(highest, w);
  }
  // 4096 draws from 2^31 values hardly ever repeat, so 4090 leaves ample room for chance but
  // catches a generator that is restarted or a pattern that is copied. The next check makes sure
  // the upper half of the range is reached.
  EXPECT_GT(words.size(), 4090u);
  EXPECT_GE(highest, uint64_t(1) << 30);
  // A block made over an earlier payload's buffer shows none of that payload's bytes.
  ha::releaseKeptMemory();
  // Filled with 0xFF so that any byte left over from it shows up in the sum below. Kept memory was
  // emptied first, which leaves this buffer as the one to be reused.
  Bytes earlier(size_t(4) << 20, 0xFF);
  const uint8_t* earlierBytes = earlier.data();
  ha::keepBuffer(std::move(earlier));
  // Three bytes short of 4 MiB: the block fits the kept buffer and ends in five bytes that make no
  // whole word, so the tail is tested too.
  const Value reused = fe.executeSerializedCommand(1167, Value(int32_t((4 << 20) - 3)));
  // Without the same address there would be no old bytes to find, and the check below would prove
  // nothing.
  ASSERT_EQ(reused.dataValue().data(), earlierBytes);
  const Bytes& r = reused.dataValue();
  size_t stale = 0;
  // Adds up the bits that are zero in any value below 2^31: the top bit of byte 3 and all of bytes
  // 4 to 7.
  for (size_t i = 0; i + 8 <= r.size(); i += 8) stale += (r[i + 3] & 0x80) + r[i + 4] + r[i + 5] + r[i + 6] + r[i + 7];
  // The bytes after the last whole word have to be zero, as no random value is written there.
  for (size_t i = r.size() / 8 * 8; i < r.size(); ++i) stale += r[i];
  EXPECT_EQ(stale, 0u);
  fe.setCommandBufferSize(16);
  fe.setLastError(0);
  EXPECT_EQ(fe.executeSerializedCommand(1167, Value(16)).dataValue().size(), 16u);
  // The command buffer size is an inclusive limit: 16 bytes pass, and 17 give null and error -108.
  EXPECT_TRUE(fe.executeSerializedCommand(1167, Value(17)).isNull());
  EXPECT_EQ(fe.lastError(), -108);
}

TEST(SessionCommands, RecordFormSettings) {
  ha::test::SessionFrontEnd fe;
  EXPECT_EQ(fe.executeSerializedCommand(11651, {}), Value(int32_t(32)));
  // Only 64 selects the wide form; any other width tried, such as 63 or 0, falls back to 32.
  // Starting with 64 shows that the fallback replaces the earlier choice instead of keeping it.
  for (auto [width, answer] : {std::pair{64, 64}, std::pair{63, 32}, std::pair{0, 32}}) {
    fe.executeSerializedCommand(11641, Value(width));
    fe.executeSerializedCommand(11642, Value(width));
    EXPECT_EQ(fe.executeSerializedCommand(11651, {}), Value(int32_t(answer)));
    EXPECT_EQ(fe.executeSerializedCommand(11652, {}), Value(int32_t(answer)));
  }
  fe.executeSerializedCommand(1164, Value(1));
  EXPECT_EQ(fe.executeSerializedCommand(1165, {}), Value(int32_t(1)));
  EXPECT_EQ(fe.clientRecordSettings().byteOrder, 1);
  // Order 1 gives a little-endian client form and order 2 a big-endian one.
  EXPECT_FALSE(fe.clientForm().bigEndian);
  fe.executeSerializedCommand(1164, Value(2));
  EXPECT_TRUE(fe.clientForm().bigEndian);
}

TEST(SessionCommands, DelaysAreClampedToFiniteValues) {
  ha::test::SessionFrontEnd fe;
  // The product overflows to infinity, which is stored as the longest permitted wait; an ordinary
  // 2.0 is kept as it is.
  fe.executeSerializedCommand(1194, dict({{"0", Value(1e308 * 10)}, {"1", Value(2.0)}}));
  EXPECT_EQ(fe.fileManager()->settings()->shortAsyncCompletionDelay, ThreadedCommands::kMaxWait);
  EXPECT_EQ(fe.fileManager()->settings()->longAsyncCompletionDelay, 2.0);
}

TEST(SessionCommands, PoolInternalsAreOutOfReach) {
  ha::test::SessionFrontEnd fe;
  auto fm = fe.fileManager();
  // The command fails, so its record stays in the pool and there is something to protect.
  CommandID id = fm->threadedCommands().run(
      "probeThreadedCommand",
      [](VLFileManager&, CommandID) {
        return ThreadedCommands::Outcome{-43, {}};
      },
      10.0);
  ASSERT_GT(id, 0);
  for (const char* key : {"CMD", "TARG", "COND", "STATE", "ARGS", "UIDEL"}) {
    fe.setLastError(0);
    fe.executeSerializedCommand(10012, dict({{"0", Value(key)}, {"1", Value(id)}, {"2", Value(1)}}));
    EXPECT_EQ(fe.lastError(), -50) << key;
  }
  EXPECT_EQ(fm->threadedCommands().status(id), -43);  // STATE untouched
  fe.setLastError(0);
  EXPECT_TRUE(fe.executeSerializedCommand(10011, dict({{"0", Value("ARGS")}, {"1", Value(id)}})).isNull());
  EXPECT_EQ(fe.lastError(), -50);
  fe.setLastError(0);
  // Reading and writing follow different rules: STATE may be read but was refused for writing
  // above, ARGS is refused for both, and PAUSE may be set.
  EXPECT_EQ(fe.executeSerializedCommand(10011, dict({{"0", Value("STATE")}, {"1", Value(id)}})), Value(int32_t(3)));
  fe.executeSerializedCommand(10012, dict({{"0", Value("PAUSE")}, {"1", Value(id)}, {"2", Value::boolean(true)}}));
  EXPECT_EQ(fm->threadedCommands().property("PAUSE", id), Value::boolean(true));
  EXPECT_EQ(fe.lastError(), 0);
}

CommandReply startSucceeding(VLCoreFileManager& fe, const CommandArgs&) {
  // Has "r" and "rSize" but no "rDate", so a row that asks for all three meets a gap.
  Value result = dict({{"r", Value::boolean(true)}, {"rSize", Value(uint64_t(4096))}});
  return Value(fe.fileManager()->threadedCommands().run(
      "probeThreadedCommand",
      [result](VLFileManager&, CommandID) {
        return ThreadedCommands::Outcome{0, result};
      },
      10.0));
}

CommandReply startFailing(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(fe.fileManager()->threadedCommands().run(
      "probeThreadedCommand",
      [](VLFileManager&, CommandID) {
        return ThreadedCommands::Outcome{-43, {}};
      },
      10.0));
}

TEST(AsynchronousCommands, SucceededCommandsLeaveNoRecord) {
  ha::test::SessionFrontEnd fe;
  CommandRow plain{1, "asyncProbe:", CommandFamily::WholeItem, {}, R::CommandID, {}, {}, startSucceeding};
  CommandID id = fe.executeCommandRow(plain, {}).longLongValue();
  ASSERT_LT(id, 0);
  EXPECT_TRUE(fe.fileManager()->threadedCommands().property("STATE", id).isNull());  // disposed of

  CommandRow set{1,
                 "asyncProbe:",
                 CommandFamily::WholeItem,
                 {},
                 R::IDSet,
                 {R::Object, R::Object, R::Object},
                 {"r", "rDate", "rSize"},
                 startSucceeding};
  Value reply = fe.executeCommandRow(set, {});
  CommandID setID = reply.find("0")->longLongValue();
  EXPECT_LT(setID, 0);
  // The ID takes slot 0, so the named results start at 1: "r" goes to "1", "rDate" would be "2"
  // and is left out, and "rSize" goes to "3".
  EXPECT_EQ(reply, dict({{"0", Value(setID)}, {"1", Value::boolean(true)}, {"3", Value(uint64_t(4096))}}));
  EXPECT_TRUE(fe.fileManager()->threadedCommands().property("STATE", setID).isNull());
}

TEST(AsynchronousCommands, FailedCommandsStayForTheClient) {
  ha::test::SessionFrontEnd fe;
  CommandRow set{1, "asyncProbe:", CommandFamily::WholeItem, {}, R::IDSet, {R::Object}, {""}, startFailing};
  Value reply = fe.executeCommandRow(set, {});
  // A failed command has no results to hand out, so the ID is the only entry.
  ASSERT_EQ(reply.count(), 1u);
  CommandID id = reply.find("0")->longLongValue();
  EXPECT_GT(id, 0);
  EXPECT_EQ(fe.executeSerializedCommand(1000, Value(id)), Value(int32_t(-43)));
  // The client disposes of the failed command itself. Until then its status answers -43;
  // afterwards it answers 10102, as for an ID that was never used.
  fe.executeSerializedCommand(1002, Value(id));
  EXPECT_EQ(fe.executeSerializedCommand(1000, Value(id)), Value(int32_t(10102)));
}

TEST(SessionCommands, UnboundRowsAnswerUnknownRequestAndSaySo) {
  // Every row of the table is bound; a row added before its operation is built has no handler.
  const CommandRow unbuilt{987654, "notBuiltYet:", CommandFamily::WholeItem, {K::Path}, R::Object, {}, {}, nullptr};
  // Set up before the first session so that no message is missed, and kept across both to count
  // them together.
  test::ConsoleCapture log;
  ha::test::SessionFrontEnd fe;
  for (int call = 0; call < 3; ++call) {
    EXPECT_TRUE(fe.executeCommandRow(unbuilt, {}).isNull());
    EXPECT_EQ(fe.lastError(), -909);
  }
  EXPECT_EQ(log.linesContaining("987654").size(), 1u) << "once per session, not per call";
  ha::test::SessionFrontEnd another;
  another.executeCommandRow(unbuilt, {});
  EXPECT_EQ(log.linesContaining("987654").size(), 2u) << "and once for each session";
}

TEST(SessionCommands, MapperIsSharedAndReplacedWhole) {
  ha::test::SessionFrontEnd fe;
  EXPECT_TRUE(fe.executeSerializedCommand(1007, {}).isNull());
  // Without a mapper, IDs pass through unchanged and no name is found.
  EXPECT_EQ(fe.mapClientUserToLocalID(77), 77u);
  EXPECT_FALSE(fe.mappedLocalUserNameForID(0));

  auto clientUsers = Value(Value::Array{dict({{"uid", Value(5000)}, {"uname", Value("root")}})});
  fe.executeSerializedCommand(10072, dict({{"0", clientUsers}, {"1", Value(Value::Array{})}}));
  auto first = fe.userGroupMapper();
  ASSERT_TRUE(first);
  // The client's ID is translated on the way in and back on the way out: 5000 belongs to root on
  // the client, is stored as the local 0, and is reported as 5000 again.
  fe.executeSerializedCommand(1012, Value(5000));
  EXPECT_EQ(fe.fileManager()->settings()->defaultUserID, 0u);
  EXPECT_EQ(fe.executeSerializedCommand(1013, {}), Value(int32_t(5000)));
  EXPECT_EQ(fe.mappedLocalUserNameForID(0), "root");

  Value reply = fe.executeSerializedCommand(1007, {});
  // The reply carries the mapper object itself, not a copy, which is what lets it be handed back
  // below.
  EXPECT_EQ(reply.objectValue(), first);
  fe.executeSerializedCommand(10072, dict({{"0", clientUsers}}));
  // The same user list builds a new object; the existing one isn't changed, so whoever still holds
  // it sees no difference.
  EXPECT_NE(fe.userGroupMapper(), first);
  // A value of the wrong class clears the mapper instead of leaving the previous one in place.
  fe.executeSerializedCommand(10071, Value("not a mapper"));
  EXPECT_FALSE(fe.userGroupMapper());
  fe.executeSerializedCommand(10071, reply);
  EXPECT_EQ(fe.userGroupMapper(), first);
}

}  // namespace
