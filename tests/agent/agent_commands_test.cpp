// labels: integration
// The agent's answers to every request, over TCP with the protocol test client against the
// agent binary: the header and format gates, what may run before login, the capability
// record, the hand-over of file commands to the session's front end, and the agent's own
// commands that act on one session or on the process.
#include <gtest/gtest.h>

#include <limits>
#include <sys/syscall.h>

#include <dirent.h>

#include "agent/io_priority.h"
#include "agent/preferences.h"
#include "agent/session_tls.h"
#include "agent_session_fixture.h"
#include "base/errors.h"
#include "platform/machine_specific.h"
#include "support/network_namespace.h"
#include "support/wait_until.h"

namespace {

using ha::FourCC;
using ha::Value;
using ha::test::agentRequest;
using ha::test::ProtocolClient;
using ha::test::RunningAgent;

constexpr uint32_t kSetLastErrorCommand = 1008;  // file command: the front end's setLastError:
// Its reply carries the stored code as the value, so a test can tell the code a session keeps from
// the code that one reply had in its header.
constexpr uint32_t kLastErrorCommand = 1009;

// Wraps a plain number in a FourCC so that file commands use the same request builder as the
// four-letter agent commands. Zero and unknown numbers pass unchanged, which the gate tests rely
// on.
ha::test::ProtocolRequest numbered(uint32_t code, Value arguments = {}) {
  auto r = agentRequest(FourCC(code), std::move(arguments));
  return r;
}

// --- Capability record

enum class Kind { Yes, No, Int32, Text, TextList, Flag };

// One expected entry of the capability record. The kind picks the type check and, for the boolean
// kinds, the expected value too: Yes and No are fixed, while Flag depends on the OS version of the
// machine that runs the test.
struct RecordKey {
  const char* key;
  Kind kind;
};

// The test walks this table, so a key listed here but absent from the record fails, while an extra
// key in the record goes unnoticed. Int32 and Text rows are checked only for type in the loop and
// their values by name after it. Of the TextList rows, dTasks is checked for its type alone.
const RecordKey kRecordKeys[] = {
    {"verStr", Kind::Text},      {"encReq", Kind::No},     {"cmdInt", Kind::Int32},   {"cmdBufSz", Kind::Int32},
    {"macAddr", Kind::TextList}, {"ugCache", Kind::Yes},   {"xCollect", Kind::Yes},   {"xRAX", Kind::Yes},
    {"supSSL", Kind::Yes},       {"negTLS", Kind::Yes},    {"negXO", Kind::Yes},      {"platform", Kind::Int32},
    {"supOptEAs", Kind::Yes},    {"supPinTmp", Kind::Yes}, {"supAsyTsk", Kind::Yes},  {"diagIntf", Kind::Yes},
    {"serFmts", Kind::TextList}, {"GUID", Kind::Text},     {"osv", Kind::Text},       {"arch", Kind::Text},
    {"fsObserv", Kind::Yes},     {"fsQuery", Kind::Yes},   {"augAttr", Kind::Yes},    {"supNamedEAs", Kind::Yes},
    {"supFTags", Kind::Yes},     {"supDMG", Kind::No},     {"supRSRCx", Kind::Yes},   {"concRA", Kind::Yes},
    {"supAPOps", Kind::Flag},    {"dtxAPEnc", Kind::Flag}, {"sesPool", Kind::Yes},    {"uniqCt", Kind::Yes},
    {"dTasks", Kind::TextList},  {"skipApp", Kind::Yes},   {"snaps", Kind::Yes},      {"supBookm", Kind::Yes},
    {"carbon", Kind::Int32},     {"sup64Bit", Kind::Yes},  {"sup64inode", Kind::Yes},
};

// An empty array counts as a text list, since the loop then finds nothing that is not a string.
bool isTextList(const Value& v) {
  if (!v.isArray()) return false;
  for (const Value& e : v.arrayValue())
    if (!e.isString()) return false;
  return true;
}

// Booleans travel as booleans in property lists and as BOOL ('c') numbers in archives.
bool isBool(const Value& v, ha::SerializationMode mode) {
  // An archive may hold either form, so both pass there. In a property list a number 1 in place of
  // a boolean fails.
  return mode == ha::SerializationMode::Archive ? (v.isBoolean() || (v.isInteger() && v.numType() == ha::NumType::Char))
                                                : v.isBoolean();
}

// The parameter is the format the login request is sent in. The reply's booleans and integers are
// then judged by the types expected for that format.
class CapabilityRecord : public ::testing::TestWithParam<ha::SerializationMode> {};

TEST_P(CapabilityRecord, KeysValuesAndNumberTypes) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
  // The capability record is the value of the login reply, so the test sends LOGN itself instead
  // of using logIn: it has to choose the format and keep the reply.
  auto login = client.call(agentRequest(FourCC("LOGN"), ha::test::TestLogin::arguments(), GetParam()));
  ASSERT_TRUE(login && login->value) << agent.log();
  ASSERT_EQ(login->header.errCode, 0);
  const Value& record = *login->value;
  // Read in the test process, which shares the machine with the agent. The limit is exclusive:
  // 4303 expects the Flag keys to be false, 4304 expects them to be true.
  const bool newer = VLBMachineSpecific::osVersion() > 4303;
  for (const RecordKey& k : kRecordKeys) {
    SCOPED_TRACE(k.key);
    const Value* v = record.find(k.key);
    // Stops the test at a missing key, because v is dereferenced in the checks that follow.
    ASSERT_TRUE(v);
    switch (k.kind) {
      case Kind::Yes:
      case Kind::No:
      case Kind::Flag:
        EXPECT_TRUE(isBool(*v, GetParam())) << v->describe();
        // One expression serves three kinds: Yes gives true, No makes both sides of the "or"
        // false, and Flag follows newer.
        EXPECT_EQ(v->boolValue(), k.kind == Kind::Yes || (k.kind == Kind::Flag && newer));
        break;
      case Kind::Int32:
        EXPECT_TRUE(v->isInteger()) << v->describe();
        // Only an archive is held to the exact number type. In a property list an integer of
        // another width passes.
        if (GetParam() == ha::SerializationMode::Archive) {
          EXPECT_EQ(v->numType(), ha::NumType::Int);
        }
        break;
      case Kind::Text:
        EXPECT_TRUE(v->isString()) << v->describe();
        break;
      case Kind::TextList:
        EXPECT_TRUE(isTextList(*v)) << v->describe();
        break;
    }
  }
  EXPECT_EQ(record.find("cmdInt")->intValue(), 1);
  EXPECT_EQ(record.find("cmdBufSz")->intValue(), 402653184);
  EXPECT_EQ(record.find("platform")->intValue(), 0);
  EXPECT_EQ(record.find("carbon")->intValue(), 1);
  EXPECT_EQ(record.find("verStr")->stringValue(), "1.9.7");
  EXPECT_EQ(record.find("arch")->stringValue(), "i64");
  EXPECT_EQ(record.find("osv")->stringValue(), VLBMachineSpecific::osVersionStr());
  // The expected ID comes from the preference domain as the test process reads it, so this also
  // checks that the agent reports the ID that is stored there.
  EXPECT_EQ(record.find("GUID")->stringValue(),
            ha::PreferenceDomain(ha::kPrefPaneDomain).copyValue(ha::prefkey::kAgentID).value_or(Value()).stringValue());
  EXPECT_EQ(record.find("serFmts")->describe(),
            Value(Value::Array{Value("nsa"), Value("bpl"), Value("xml")}).describe());
  // No network hardware under the test root.
  EXPECT_EQ(record.find("macAddr")->describe(), Value(Value::Array{Value("?")}).describe());
}

INSTANTIATE_TEST_SUITE_P(Modes, CapabilityRecord,
                         ::testing::Values(ha::SerializationMode::BinaryPropertyList, ha::SerializationMode::Archive),
                         [](const auto& info) {
                           // These strings become part of the test names, where gtest takes only
                           // letters, digits and underscores and needs them to differ within the
                           // suite.
                           return info.param == ha::SerializationMode::Archive ? std::string("Archive")
                                                                               : std::string("PropertyList");
                         });

// --- Gates

TEST(AgentGates, HeadersFromAnythingButAClientRequestEndTheSession) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  struct Case {
    FourCC creator;
    FourCC type;
  };
  // The first two cases pair a server creator with a request type and a client creator with a
  // response type. A gate that looked at only one of the two codes would let one of them through.
  for (const Case& c : {Case{FourCC("QXSV"), FourCC("CREQ")}, Case{FourCC("QXCL"), FourCC("RESP")},
                        Case{FourCC("XXXX"), FourCC("YYYY")}}) {
    SCOPED_TRACE(c.creator.value);
    ProtocolClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
    auto request = agentRequest(FourCC("SINQ"));
    request.creatorCode = c.creator;
    request.typeCode = c.type;
    // Sent without waiting for a reply: the expected answer to a wrong header is a closed
    // connection, not an error code.
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(client.peerClosed());
  }
}

TEST(AgentGates, BeforeLoginOnlyTheTlsUpgradeReachesTheAgent) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  // Zero, four of the agent's own commands and one file command. Unlike a wrong header, a command
  // sent too early is answered with a code first, and the connection closes after that, so each
  // code needs a new client.
  for (uint32_t code : {0u, FourCC("adpT").value, FourCC("Tadp").value, FourCC("gInf").value, FourCC("sIOP").value,
                        kLastErrorCommand}) {
    SCOPED_TRACE(code);
    ProtocolClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
    auto reply = client.call(numbered(code, Value(int32_t(1))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, ha::kAuthenticationRequired);
    EXPECT_TRUE(client.peerClosed());
  }
}

// Enciphered payloads carry the login of older clients: always before login, afterwards
// only with backwards-compatible security.
TEST(AgentGates, EncipheredFormatsAfterLoginFollowBackwardsCompatibility) {
  HA_REQUIRE_PRIVATE_NETWORK();
  // The preference is handed over when the agent starts, so each setting gets an agent of its own.
  for (bool compatible : {true, false}) {
    SCOPED_TRACE(compatible);
    RunningAgent agent;
    ASSERT_TRUE(agent.start({{ha::prefkey::kBackwardsCompatibleSecurity, Value::boolean(compatible)}})) << agent.log();
    ProtocolClient client(ha::test::TestLogin::seed());
    ASSERT_TRUE(client.connect("127.0.0.1", agent.port()));
    auto enciphered = agentRequest(FourCC("TIKL"), Value("x"));
    // The same request is sent before and after login, so a different outcome can only come from
    // the login state and the preference.
    enciphered.dataFormat = ha::kFormatPropertyListEnciphered;
    auto before = client.call(enciphered);
    ASSERT_TRUE(before) << agent.log();
    EXPECT_EQ(before->header.errCode, 0);

    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
    // Shortens the idle limit so that a refused session ends within the wait at the bottom of the
    // loop.
    ASSERT_TRUE(client.call(agentRequest(FourCC("sCTO"), Value(int32_t(1)))));
    // Only sent here, because whether a reply follows depends on the setting and is checked in
    // each branch.
    ASSERT_TRUE(client.send(enciphered));
    if (compatible) {
      auto after = client.readReply();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->header.errCode, 0);
    } else {
      EXPECT_FALSE(client.readReply(2));
      // The refused session lingers for a reclaim until its idle limit, then closes.
      EXPECT_TRUE(client.peerClosed(20));
    }
  }
}

// --- Commands of a logged-in session

struct LoggedInAgent : ::testing::Test {
  // Declared before the client, so it is destroyed after it: the connection goes away while the
  // agent object still exists.
  RunningAgent agent;
  ProtocolClient client;
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests below can use
    // the client as logged in without checking.
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }
};

TEST_F(LoggedInAgent, CodeZeroIsUnknownAndOtherCodesGoToTheFrontEnd) {
  auto zero = client.call(numbered(0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->header.errCode, ha::kUnknownRequestErr);
  EXPECT_FALSE(zero->value);

  // The front end's own answer to a code it does not know.
  auto unknown = client.call(numbered(0x7FFF0001));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->header.errCode, ha::kUnknownRequestErr);

  // The reply's code is the front end's last error after the command.
  auto set = client.call(numbered(kSetLastErrorCommand, Value(int32_t(77))));
  ASSERT_TRUE(set);
  // A non-zero code is no failure here: the command did its work, and the header repeats the 77 it
  // has just stored.
  EXPECT_EQ(set->header.errCode, 77);
  auto read = client.call(numbered(kLastErrorCommand));
  ASSERT_TRUE(read && read->value);
  EXPECT_EQ(read->value->intValue(), 77);
  // The session is still alive.
  EXPECT_TRUE(client.call(agentRequest(FourCC("TIKL"))));
}

// The reply has no place for text: the reason a request failed goes to the agent's log, and
// its reply carries the code alone.
TEST_F(LoggedInAgent, AFailedRequestsReasonGoesToTheLogAndItsReplyCarriesTheCodeAlone) {
  // The request is built in advance, and logged is a piece of text to be found anywhere in the
  // agent's log. Both cases run on the same connection, so the first failure must leave the
  // session open for the second.
  struct Case {
    const char* what;
    ha::test::ProtocolRequest request;
    int32_t code;
    std::string logged;
  };
  const Case cases[] = {
      {"code zero", numbered(0), ha::kUnknownRequestErr, "answered -909: Unknown command."},
      {"a TLS upgrade by a method not allowed", agentRequest(ha::kCommandStartTLS, Value(int32_t(99))), ha::kParamErr,
       std::string("answered -50: ") + ha::kInvalidSSLMethodText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = client.call(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, c.code);
    EXPECT_EQ(reply->header.dataFormat, ha::kFormatNull);
    EXPECT_TRUE(reply->payload.empty());
    // Polled, because the line need not be in the log yet when the reply arrives.
    EXPECT_TRUE(ha::test::waitUntil([&] { return agent.log().find(c.logged) != std::string::npos; }, 10))
        << agent.log();
  }
}

// The last error is each connection's for each session file manager: one that joins a pool
// finds none of its own code there, nor the code another connection left, until a command of
// its own on the pool's manager.
TEST_F(LoggedInAgent, AConnectionJoiningAPoolReadsOnlyItsOwnCodeForThePoolsManager) {
  ProtocolClient joiner;
  ASSERT_TRUE(ha::test::logIn(joiner, agent.port())) << agent.log();
  // INT32_MIN stands for a missing reply, so a lost connection cannot pass for one of the exact
  // codes expected below.
  auto askCode = [](ProtocolClient& c, uint32_t code, Value arguments = {}) {
    auto reply = c.call(numbered(code, std::move(arguments)));
    return reply ? reply->header.errCode : INT32_MIN;
  };
  // Takes the code from the reply's value, and gives INT32_MIN when there is no reply or no value.
  auto lastError = [](ProtocolClient& c) {
    auto reply = c.call(numbered(kLastErrorCommand));
    return reply && reply->value ? reply->value->intValue() : INT32_MIN;
  };
  // Stored before the joiner enters the pool, so that a code which travelled with the connection
  // would show up after the join.
  ASSERT_EQ(askCode(joiner, kSetLastErrorCommand, Value(int32_t(-7))), -7);
  auto id = client.call(agentRequest(FourCC("adpT")));
  ASSERT_TRUE(id && id->value && id->value->isString());
  // The identifier that adpT gave to the first connection is the argument with which the second
  // one joins its pool.
  auto joined = joiner.call(agentRequest(FourCC("Tadp"), *id->value));
  ASSERT_TRUE(joined && joined->value && joined->value->boolValue());
  ASSERT_EQ(askCode(client, kSetLastErrorCommand, Value(int32_t(-4711))), -4711);

  // Three outcomes can be told apart: -7 would mean the joiner brought its old code along, -4711
  // that the pool's manager keeps one code for all its connections, and 0 that this connection has
  // no code there yet.
  EXPECT_EQ(lastError(joiner), 0) << "nothing of the joiner's own, nor of the other connection's";
  // Its own failing command on the pool's manager: a list of an item that is not there.
  const Value missing = Value::dictionary({{"0", Value::data(ha::Bytes{'/', 'n', 'o', 'n', 'e'})},
                                           {"1", Value::boolean(false)}});
  const int32_t failed = askCode(joiner, 1088, missing);
  EXPECT_NE(failed, 0);
  EXPECT_EQ(lastError(joiner), failed);
  // Read after the joiner's failure, so it also shows that the failure did not overwrite the code
  // of the first connection.
  EXPECT_EQ(lastError(client), -4711) << "the first connection keeps its own";
}

// A result the reply cannot carry (a URL in a property list) answers its code as every
// command does: what 1009 then reads.
TEST_F(LoggedInAgent, AReplyThatCannotBeEncodedAnswersTheCodeTheLastErrorKeeps) {
  auto url = client.call(numbered(13206, Value("/")));
  ASSERT_TRUE(url);
  EXPECT_NE(url->header.errCode, 0);
  EXPECT_FALSE(url->value);
  auto read = client.call(numbered(kLastErrorCommand));
  ASSERT_TRUE(read && read->value);
  // The result fails to encode only after the command has produced it, so that later code has to
  // become the last error as well. Otherwise 1009 would disagree with the reply the client got.
  EXPECT_EQ(read->value->intValue(), url->header.errCode);
}

TEST_F(LoggedInAgent, ClientTimeoutAnswersTheNumberAndIgnoresOtherArguments) {
  auto set = client.call(agentRequest(FourCC("sCTO"), Value(42.7)));
  ASSERT_TRUE(set && set->value);
  // The reply cuts 42.7 down to a whole number, but the session keeps the fraction, as the inquiry
  // below shows.
  EXPECT_EQ(set->value->intValue(), 42);
  auto text = client.call(agentRequest(FourCC("sCTO"), Value("42")));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->header.errCode, 0);
  // Text is not converted even when it reads as a number: the code is 0, there is no value, and
  // the limit stays at 42.7.
  EXPECT_FALSE(text->value);
  auto inquiry = client.call(agentRequest(FourCC("SINQ")));
  ASSERT_TRUE(inquiry && inquiry->value);
  // 42.7 has no exact binary form and passes through a float on the way, so the comparison is made
  // in float and allows for rounding.
  EXPECT_FLOAT_EQ(float(inquiry->value->find("death")->doubleValue()), 42.7f);
  // Beyond the float range the limit saturates instead of converting out of range.
  auto huge = client.call(agentRequest(FourCC("sCTO"), Value(1e300)));
  ASSERT_TRUE(huge && huge->value);
  // Two limits apply to the same input: the reply stops at the largest 32-bit integer, while the
  // session keeps the largest float, which the next inquiry returns.
  EXPECT_EQ(huge->value->intValue(), std::numeric_limits<int32_t>::max());
  inquiry = client.call(agentRequest(FourCC("SINQ")));
  ASSERT_TRUE(inquiry && inquiry->value);
  EXPECT_EQ(float(inquiry->value->find("death")->doubleValue()), std::numeric_limits<float>::max());
}

TEST_F(LoggedInAgent, PoolIdentifierIsTheSessionGuid) {
  auto id = client.call(agentRequest(FourCC("adpT")));
  ASSERT_TRUE(id && id->value && id->value->isString());
  // The length of a GUID as text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id->value->stringValue().size(), 36u);
  auto again = client.call(agentRequest(FourCC("adpT")));
  EXPECT_EQ(again->value->stringValue(), id->value->stringValue());
}

// The I/O policy reaches every thread of the agent process.
std::vector<int> threadsOf(pid_t pid) {
  // Stays empty when the process's task folder cannot be opened, which the caller's check on the
  // size turns into a failure.
  std::vector<int> tids;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return tids;
  while (dirent* e = ::readdir(dir)) {
    // Entries here are named by thread ID. The test skips the "." and ".." entries, which are not
    // threads.
    if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return tids;
}

TEST_F(LoggedInAgent, IOPolicyAppliesToEveryThreadOfTheProcess) {
  // The order makes each step a visible change: idle, best effort 0, best effort 7, best effort 4,
  // then none. A request that had no effect would leave the previous class or level in place and
  // fail. Policy 5 is left out, as it maps to the same priority as 2.
  for (int policy : {3, 1, 4, 2, 0}) {
    SCOPED_TRACE(policy);
    auto reply = client.call(agentRequest(FourCC("sIOP"), Value(int32_t(policy))));
    ASSERT_TRUE(reply && reply->value);
    EXPECT_TRUE(reply->value->boolValue());
    const auto expected = *ha::ioPriorityForPolicy(policy);
    const auto tids = threadsOf(agent.process->pid());
    // Without this an empty list would pass the loop unchecked. It also makes sure that threads
    // besides the main one are looked at.
    ASSERT_GT(tids.size(), 2u);
    for (int tid : tids) {
      auto actual = ha::threadIoPriority(tid);
      if (!actual) continue;  // the thread ended meanwhile
      EXPECT_EQ(int(actual->ioClass), int(expected.ioClass)) << "thread " << tid;
      // With class None there is no level worth comparing, so only the class is checked.
      if (expected.ioClass != ha::IoPriorityClass::None) {
        EXPECT_EQ(actual->level, expected.level) << "thread " << tid;
      }
    }
  }
  // Numbers outside the range and values that are not numbers, "3" among them although policy 3
  // exists. The refusal is a false value in the reply, unlike sCTO, which answers text with no
  // value.
  for (const Value& refused : {Value(int32_t(6)), Value(int32_t(-1)), Value("3"), Value::dictionary()}) {
    auto reply = client.call(agentRequest(FourCC("sIOP"), refused));
    ASSERT_TRUE(reply && reply->value) << refused.describe();
    EXPECT_FALSE(reply->value->boolValue()) << refused.describe();
  }
}

// Calls the mapping directly and needs no agent. Policies 2 and 5 share a priority, and a number
// without a mapping gives no value instead of a default.
TEST(IoPriority, PolicyNumbersMapToLinuxClasses) {
  using C = ha::IoPriorityClass;
  struct Case {
    int policy;
    std::optional<ha::IoPriority> priority;
  };
  const Case cases[] = {
      {0, ha::IoPriority{C::None, 0}},
      {1, ha::IoPriority{C::BestEffort, 0}},
      {2, ha::IoPriority{C::BestEffort, 4}},
      {3, ha::IoPriority{C::Idle, 0}},
      {4, ha::IoPriority{C::BestEffort, 7}},
      {5, ha::IoPriority{C::BestEffort, 4}},
      {6, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::ioPriorityForPolicy(c.policy), c.priority) << c.policy;
  // Linux packs the class above bit 13 and the level below it: best effort is class 2, so level 7
  // gives 16384 + 7 = 16391, and idle, class 3 with level 0, gives 24576.
  EXPECT_EQ(ha::encodeIoPriority({C::BestEffort, 7}), (2 << 13) | 7);
  EXPECT_EQ(ha::encodeIoPriority({C::Idle, 0}), 3 << 13);
}

}  // namespace
