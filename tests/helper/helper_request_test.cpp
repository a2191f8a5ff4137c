// labels: unit parser
// The request validation that the caller applies before sending and the tool before acting:
// each row goes both ways, the tool's through its dispatch over a socket pair, so that what
// the property-list round trip does to types is part of the check.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_reply.h"
#include "helper/helper_request.h"
#include "helper/helper_tool.h"

namespace ha {
namespace {

Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value d = Value::dictionary();
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

// The dictionary comes in by value and goes out as the result, so calls can be nested and applied
// to the constant bases below. The rows count on those bases staying as they are.
Value with(Value d, const char* key, Value v) {
  d.set(key, std::move(v));
  return d;
}

Value without(Value d, const char* key) {
  d.erase(key);
  return d;
}

// The bases differ in their key sets, which the task number selects: 1 and 2 take these keys, 3
// and 4 a label, 5 a preference to read, 6 the same with an optional value, and 7 the same without
// a key.
const Value kLoad = dict({{"task", Value(int32_t(1))},
                          {"folder", Value(int32_t(3))},
                          {"optionKeyDown", Value::boolean(false)},
                          {"filename", Value("com.velltechnologies.HalvoAgentRemote.plist")}});
const Value kStart = dict({{"task", Value(int32_t(3))}, {"label", Value("com.velltechnologies.HalvoAgentRemote")}});
const Value kRead = dict({{"task", Value(int32_t(5))},
                          {"key", Value("port")},
                          {"applicationID", Value("com.velltechnologies.halvoagent.prefPane")},
                          {"userName", Value("kCFPreferencesAnyUser")},
                          {"hostName", Value("kCFPreferencesCurrentHost")}});
// Built from kRead, which must stay above it: constants in one source file that are initialized at
// run time are set up in the order of their definitions.
const Value kWrite = with(with(kRead, "task", Value(int32_t(6))), "value", Value(int32_t(49160)));

// The tool's answer: the error number of the reply its dispatch sends, validation being
// the command procedure.
int toolAnswer(const Value& request) {
  int ends[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  UniqueFd caller(ends[0]), tool(ends[1]);
  // Sends from a second thread while the dispatch reads in this one, so a long request cannot
  // block on a full buffer with no reader.
  std::thread sender([&] {
    WriteDictionaryToDescriptor(request, caller.get());
    // Closes the sending direction alone; the reply still comes back through the same descriptor.
    shutdown(caller.get(), SHUT_WR);
  });
  // The command procedure returns the validation result and leaves its optional response unset.
  // That is why the reply holds one entry, for accepted requests too, where the error number is 0.
  int dispatched = ReadAndDispatchCommand(
      tool.get(), tool.get(), HelperAuthorization{tool.get()},
      [](const HelperAuthorization&, const Value& r, std::optional<Value>&) { return helperToolValidationResult(r); });
  sender.join();
  // A refusal still counts as a completed dispatch: its number travels in the reply and not in
  // this return value.
  EXPECT_EQ(0, dispatched);
  Value reply;
  // The reply is read after the dispatch has returned, which works because one error number easily
  // fits in the socket's buffer.
  EXPECT_EQ(0, CopyDictionaryFromDescriptor(caller.get(), &reply));
  EXPECT_EQ(1u, reply.count()) << "a refused request is answered with its error number only";
  return MoreSecGetErrorFromResponse(&reply);
}

TEST(HelperRequestValidation, CallerAndToolAgreeOnEveryRow) {
  // Plain long strings probe where length matters. The user name may have 1025 characters, whereas
  // a filename or label of 1024 is already refused because it has to fit as a file name.
  std::string s1024(1024, 'a'), s1025(1025, 'a');
  // One expected verdict serves both sides. The length rows sit on the edge of 255 bytes: a label
  // of 247 plus the 8 of .service, or an applicationID of 249 plus the 6 of .plist, just fits. The
  // write with an unknown sixth key has as many keys as a full write, so counting keys is not
  // enough to refuse it. A boolean passes as the folder but not as the task, whose type is checked
  // more strictly.
  struct Row {
    const char* name;
    Value request;
    bool valid;
  } rows[] = {
      {"load", kLoad, true},
      {"unload, optionKeyDown an integer", with(with(kLoad, "task", Value(int32_t(2))), "optionKeyDown", Value(1)),
       true},
      {"start", kStart, true},
      {"stop", with(kStart, "task", Value(int32_t(4))), true},
      {"read", kRead, true},
      {"write", kWrite, true},
      {"write without value removes", without(kWrite, "value"), true},
      {"read every value", without(with(kRead, "task", Value(int32_t(7))), "key"), true},
      {"read every value, with a key", with(kRead, "task", Value(int32_t(7))), false},
      {"read every value without userName", without(without(with(kRead, "task", Value(int32_t(7))), "key"), "userName"),
       false},
      {"folder a boolean: booleans are numbers", with(kLoad, "folder", Value::boolean(true)), true},
      {"userName of 1025 characters", with(kRead, "userName", Value(s1025)), true},
      // One key less or more.
      {"load without filename", without(kLoad, "filename"), false},
      {"load with a label", with(kLoad, "label", Value("x")), false},
      {"start without label", without(kStart, "label"), false},
      {"start with a folder", with(kStart, "folder", Value(int32_t(3))), false},
      {"read without hostName", without(kRead, "hostName"), false},
      {"read with a value", with(kRead, "value", Value(int32_t(1))), false},
      {"write with a seventh key", with(kWrite, "extra", Value(int32_t(1))), false},
      {"write, five keys and an unknown sixth", with(without(kWrite, "value"), "extra", Value(int32_t(1))), false},
      {"no task", without(kStart, "task"), false},
      // Types.
      {"task a string", with(kStart, "task", Value("3")), false},
      {"task a real", with(kStart, "task", Value(3.0)), false},
      {"task a boolean", with(kStart, "task", Value::boolean(true)), false},
      {"task 0", with(kStart, "task", Value(int32_t(0))), false},
      {"task 8", with(kStart, "task", Value(int32_t(8))), false},
      {"folder a string", with(kLoad, "folder", Value("3")), false},
      {"optionKeyDown a string", with(kLoad, "optionKeyDown", Value("no")), false},
      {"filename a number", with(kLoad, "filename", Value(int32_t(1))), false},
      {"label data", with(kStart, "label", Value(Bytes{'a'})), false},
      {"key a number", with(kRead, "key", Value(int32_t(1))), false},
      {"userName an array", with(kRead, "userName", Value::array()), false},
      // Lengths: a name's file name, suffix included, fits 255 bytes.
      {"filename of 1024 characters", with(kLoad, "filename", Value(s1024)), false},
      {"filename of 1025 characters", with(kLoad, "filename", Value(s1025)), false},
      {"label of 1024 characters", with(kStart, "label", Value(s1024)), false},
      {"filename of 255 bytes", with(kLoad, "filename", Value(std::string(255, 'f'))), true},
      {"filename of 256 bytes", with(kLoad, "filename", Value(std::string(256, 'f'))), false},
      {"label of 247 bytes (+ .service)", with(kStart, "label", Value(std::string(247, 'l'))), true},
      {"label of 248 bytes", with(kStart, "label", Value(std::string(248, 'l'))), false},
      {"applicationID of 249 bytes (+ .plist)", with(kRead, "applicationID", Value(std::string(249, 'd'))), true},
      {"applicationID of 250 bytes", with(kRead, "applicationID", Value(std::string(250, 'd'))), false},
      // Names joined to folders as root.
      {"filename ../x", with(kLoad, "filename", Value("../x")), false},
      {"filename -x", with(kLoad, "filename", Value("-x")), false},
      {"filename .hidden", with(kLoad, "filename", Value(".hidden")), false},
      {"filename a/b", with(kLoad, "filename", Value("a/b")), false},
      {"label ../x", with(kStart, "label", Value("../x")), false},
      {"label -x", with(kStart, "label", Value("-x")), false},
      {"applicationID ../../etc/x", with(kRead, "applicationID", Value("../../etc/x")), false},
      {"applicationID with a space", with(kRead, "applicationID", Value("a b")), false},
      // Keys the reply reserves.
      {"key returnString", with(kRead, "key", Value("returnString")), false},
      {"key the error number", with(kRead, "key", Value(kMoreSecErrorNumberKey)), false},
      {"key the descriptor list", with(kWrite, "key", Value(kMoreSecDescriptorsKey)), false},
      // Empty strings.
      {"key empty", with(kRead, "key", Value("")), false},
      {"applicationID empty", with(kRead, "applicationID", Value("")), false},
      {"userName empty", with(kRead, "userName", Value("")), false},
      {"hostName empty", with(kWrite, "hostName", Value("")), false},
      {"filename empty", with(kLoad, "filename", Value("")), false},
      {"label empty", with(kStart, "label", Value("")), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string reason;
    // The reason is filled in by the validator and printed on a mismatch, which tells which rule
    // decided the row.
    EXPECT_EQ(row.valid, isValidHelperRequest(row.request, &reason)) << reason;
    // The same request after its trip through XML. A type that the property list changed on the
    // way would show here as a row on which the two sides differ.
    EXPECT_EQ(row.valid ? 0 : kHelperRequestRefused, toolAnswer(row.request));
  }
}

TEST(HelperRequestValidation, TheCallersOwnRefusalCountsAsAnError) {
  Value refusal = helperCallerRefusal();
  // The refusal is the bare marker with no text after it and no error number, so the parser below
  // has to recognize it by the string alone and report an empty reason.
  EXPECT_EQ(dict({{"returnString", Value("HalvoAgentError:")}}), refusal);
  using Outcome = HelperReply::Outcome;
  // The rows fix the order of the checks. An absent reply means no tool; an authorization error
  // wins even when the marker is present as well; a reply with another error number or with
  // nothing in it is no answer. After the marker the separating space is dropped, so
  // "HalvoAgentError: launchctl failed" yields "launchctl failed". "HalvoAgent" is shorter than
  // the marker and must count as an ordinary answer.
  struct {
    const char* name;
    std::optional<Value> reply;
    Outcome outcome;
    std::string reason;
  } rows[] = {
      {"no tool", std::nullopt, Outcome::NoTool, ""},
      {"the caller's refusal", refusal, Outcome::ToolError, ""},
      {"a reason", dict({{"returnString", Value("HalvoAgentError: launchctl failed")}}), Outcome::ToolError,
       "launchctl failed"},
      {"the tool's own form", dict({{"returnString", Value(helperErrorReturnString("no job file"))}}),
       Outcome::ToolError, "no job file"},
      {"success", dict({{"returnString", Value("Task was successful")}}), Outcome::Done, ""},
      {"shorter than the marker", dict({{"returnString", Value("HalvoAgent")}}), Outcome::Done, ""},
      {"refused by the tool's validation", dict({{kMoreSecErrorNumberKey, Value(int32_t(1000))}}), Outcome::NoAnswer,
       ""},
      {"an empty reply", Value::dictionary(), Outcome::NoAnswer, ""},
      {"denied", dict({{kMoreSecErrorNumberKey, Value(int32_t(kHelperAuthorizationDenied))}}), Outcome::NotAuthorized,
       ""},
      {"dismissed", dict({{kMoreSecErrorNumberKey, Value(int32_t(kHelperAuthorizationCanceled))}}),
       Outcome::NotAuthorized, ""},
      {"polkit unreachable, with a marker",
       dict({{kMoreSecErrorNumberKey, Value(int32_t(kHelperAuthorizationUnreachable))},
             {"returnString", Value("HalvoAgentError:")}}),
       Outcome::NotAuthorized, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HelperReply parsed = parseHelperReply(row.reply);
    EXPECT_EQ(parsed.outcome, row.outcome);
    EXPECT_EQ(parsed.reason, row.reason);
    // Several failed rows do contain a returnString, yet answer must give null for them, so a
    // caller cannot take an error text for a result.
    EXPECT_EQ(parsed.answer("returnString") != nullptr, row.outcome == Outcome::Done) << "only a success answers";
  }
}

}  // namespace
}  // namespace ha
