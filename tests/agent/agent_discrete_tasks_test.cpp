// labels: integration slow
// The background delete over TCP against the agent binary, on a loop-mounted ext4 volume:
// begin (1202), probes (1195) through the counting pass, the hold and the deletion, end
// (1196), and the begins of kinds the agent does not offer. What the volume holds is read
// by Python's os.path.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "item_reads.h"
#include "support/thread_wait.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

constexpr uint32_t kProbe = 1195, kEnd = 1196, kBeginCopy = 1201, kBeginDelete = 1202, kBeginZip = 1205,
                   kBeginUnZip = 1206, kSetLastError = 1008;

// Which of `paths` exist (without following a final link), as Python sees them: "1" or "0"
// for each, in order.
std::string existing(const std::vector<std::string>& paths) {
  // The paths travel as separate arguments and come back as one string of digits, so a test
  // compares several paths in one look. lexists counts a link as present even when its target is
  // gone.
  std::string cmd = std::string(HA_PYTHON) + " -c 'import os,sys; print(\"\".join(\"1\" if os.path.lexists(p) else \"0\" for p in sys.argv[1:]))'";
  // The single quotes keep a path with spaces in one argument; a path passed here must hold no
  // apostrophe itself, which would end the quoting.
  for (const auto& p : paths) cmd += " '" + p + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "?";
  // Room for one digit a path plus the newline and the terminator, so a call can ask about at most
  // 254 paths before the answer is cut.
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // "?" matches no string of digits, so a command that printed nothing fails the comparison
  // instead of passing as "nothing exists".
  std::string out = read ? line : "?";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The arguments "0", "1", ... of a command, an absent one (null) left out.
Value argsPresent(std::initializer_list<Value> values) {
  Value::Dictionary d;
  // The index advances for absent values too, so the ones after a gap keep their place: folder,
  // null, dictionary gives the keys "0" and "2", never "0" and "1".
  int i = 0;
  for (const auto& v : values) {
    if (!v.isNull()) d[std::to_string(i)] = v;
    ++i;
  }
  return Value(d);
}

// The number under `key`, or -999 when the reply has no such key: no test here expects that value,
// so an equality check on a missing entry fails with a recognisable number.
int64_t entry(const Value& reply, const char* key) {
  const Value* v = reply.find(key);
  return v ? v->longLongValue() : -999;
}

// Takes a delete through its stages, which must come in this order: begin answers the number that
// the later calls need, probeUntilCounted waits until the task holds, and unpauseAndFinish lets it
// remove things. Changes to the tree meant to happen between counting and deletion belong between
// the last two.
struct DiscreteDelete : ha::test::FileCommandsOnExt4 {
  // Begins a delete of `items` in the volume's folder `folder`: the task's number and code.
  std::pair<Value, int32_t> begin(const std::string& folder, std::optional<std::vector<std::string>> items) {
    // Stays null when `items` is absent, and argsPresent then leaves out the key "1" altogether;
    // an empty vector would send an empty array instead.
    Value names;
    if (items) {
      names = Value::array();
      for (const auto& i : *items) names.push(Value(i));
    }
    return ask(kBeginDelete, argsPresent({Value(path(folder)), names, Value::dictionary()}));
  }
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ask(kProbe, args({number, Value(std::move(arguments))}));
  }
  // Probes until the counting pass is over: its reply.
  Value probeUntilCounted(const Value& number) {
    Value reply;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a timeout the caller gets the last reply as it stands, so its own
    // checks fail as well.
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          reply = probe(number).first;
          return reply.isDictionary() && reply.find("pfDone") && reply.find("pfDone")->boolValue();
        },
        20));
    return reply;
  }
  // Releases the hold and probes until a probe answers no dictionary: the last dictionary
  // and the finishing probe's code.
  std::pair<Value, int32_t> unpauseAndFinish(const Value& number) {
    auto answer = probe(number, {{"unpause", Value::boolean(true)}});
    // Kept apart from `answer` because the finishing probe carries the code but no dictionary. The
    // unpausing probe's reply is the starting value, in case the task is over before the next
    // probe.
    Value last = answer.first;
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          answer = probe(number);
          if (answer.first.isDictionary()) last = answer.first;
          return answer.first.isNull();
        },
        20));
    return {last, answer.second};
  }
  // Three items with the folder itself, and 5 + 3 = 8 bytes: the totals the counting pass is
  // checked against.
  void makeFolderWithTwoFiles(const std::string& name) {
    fs::create_directory(path(name));
    std::ofstream(path(name + "/one")) << "12345";
    std::ofstream(path(name + "/two")) << "678";
  }
};

TEST_F(DiscreteDelete, CountsHoldsUntilUnpausedThenRemovesAndIsEnded) {
  makeFolderWithTwoFiles("tree");
  auto [number, code] = begin("", std::vector<std::string>{"tree"});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(number.longLongValue(), 1);

  const Value counted = probeUntilCounted(number);
  EXPECT_EQ(entry(counted, "count"), 3);
  EXPECT_EQ(entry(counted, "size"), 8);
  EXPECT_EQ(entry(counted, "stat"), 1);
  EXPECT_EQ(entry(counted, "pCount"), 0);
  EXPECT_EQ(existing({path("tree"), path("tree/one"), path("tree/two")}), "111") << "nothing goes before unpause";

  auto [last, finished] = unpauseAndFinish(number);
  EXPECT_EQ(finished, 0) << "the finishing probe answers no dictionary with code 0";
  EXPECT_EQ(existing({path("tree"), path("tree/one"), path("tree/two")}), "000");
  // Finished and ended are different states: until 1196 the number is still known and a probe
  // answers null with code 0; afterwards the same probe, or a second end, answers kParamErr.
  EXPECT_EQ(probe(number), std::make_pair(Value(), 0)) << "a finished task answers nothing";

  EXPECT_EQ(ask(kEnd, number), std::make_pair(Value(), 0));
  EXPECT_EQ(probe(number), std::make_pair(Value(), ha::kParamErr)) << "an ended task is gone";
  EXPECT_EQ(ask(kEnd, number), std::make_pair(Value(), ha::kParamErr));
}

TEST_F(DiscreteDelete, NumbersSkipFailedBeginsAndPackagesAndFifosAreCounted) {
  auto [first, code] = begin("", std::vector<std::string>{"file"});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(first.longLongValue(), 1);
  // The refused begin uses up no number: the task begun after it gets 2, not 3.
  EXPECT_EQ(begin("", std::nullopt), std::make_pair(Value(), -2085)) << "no items, no task";

  fs::create_directories(path("Thing.app/Contents"));
  std::ofstream(path("Thing.app/Contents/Info.plist")) << "x";
  ASSERT_EQ(::mkfifo(path("Thing.app/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(path("toppipe").c_str(), 0644), 0);
  auto [second, code2] = begin("", std::vector<std::string>{"Thing.app", "toppipe"});
  ASSERT_EQ(code2, 0);
  EXPECT_EQ(second.longLongValue(), 2);
  const Value counted = probeUntilCounted(second);
  // Thing.app, Contents, Info.plist and the pipe inside make four, and toppipe the fifth.
  EXPECT_EQ(entry(counted, "count"), 5);
  EXPECT_EQ(entry(counted, "dispCt"), 2) << "the package counts once, the pipe once";
  EXPECT_EQ(unpauseAndFinish(second).second, 0);
  EXPECT_EQ(existing({path("Thing.app"), path("toppipe")}), "00") << "pipes go like files";
}

TEST_F(DiscreteDelete, AFailingFirstItemKeepsItsCodeWhileTheSecondGoes) {
  // "held" holds a read-only bind mount of "source": a mount is no part of what is deleted.
  fs::create_directories(path("source"));
  std::ofstream(path("source/kept")) << "k";
  fs::create_directories(path("held/ro"));
  ASSERT_EQ(::mount(path("source").c_str(), path("held/ro").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{path("held/ro")};
  // Linux ignores MS_RDONLY on the call that creates a bind mount, so making it read-only takes
  // this second, remounting call.
  ASSERT_EQ(::mount(nullptr, path("held/ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  makeFolderWithTwoFiles("free");

  auto [number, code] = begin("", std::vector<std::string>{"held", "free"});
  ASSERT_EQ(code, 0);
  const Value counted = probeUntilCounted(number);
  auto [last, finished] = unpauseAndFinish(number);
  EXPECT_EQ(finished, ha::kDarwinEBUSY) << "the first item's error, not the second's success";
  // The file behind the mount is still there and "free" is gone, so the failure of the first item
  // did not stop the second.
  EXPECT_EQ(existing({path("held/ro/kept"), path("free")}), "10");
  EXPECT_LT(entry(last, "pCount"), entry(counted, "count"));
}

// Another file system bound inside the tree, writable, with a locked file: not a byte or a
// flag of it changes, and the task ends with 16 for the folder it could not remove.
TEST_F(DiscreteDelete, AFileSystemBoundInsideTheTreeKeepsEverything) {
  // Declared before the guard below, so it is destroyed after it: the bind mount is detached
  // before this volume goes away.
  ha::test::LoopVolume other("ext4");
  ASSERT_TRUE(other.ready());
  std::ofstream(other / "data") << "elsewhere";
  fs::create_directories(other / "inner");
  std::ofstream(other / "inner" / "locked") << "locked";
  ASSERT_EQ(std::system(("chattr +i '" + (other / "inner" / "locked").string() + "'").c_str()), 0);
  fs::create_directories(path("tree/bound"));
  std::ofstream(path("tree/mine")) << "mine";
  // Bound without the read-only step, so the mount itself would not stop a delete that walked into
  // it; "data" would be lost.
  ASSERT_EQ(::mount(other.mountPoint().c_str(), path("tree/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string at;
    // Covers an early return from a failed assertion. On the normal path the test has already
    // detached the mount, and the failure of this second call is ignored.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{path("tree/bound")};
  const auto before = ha::test::treeState(other.mountPoint().string());

  auto [number, code] = begin("", std::vector<std::string>{"tree"});
  ASSERT_EQ(code, 0);
  probeUntilCounted(number);
  EXPECT_EQ(unpauseAndFinish(number).second, ha::kDarwinEBUSY);
  EXPECT_EQ(ha::test::treeState(other.mountPoint().string()), before);
  EXPECT_EQ(existing({path("tree/bound")}), "1");
  ::umount2(path("tree/bound").c_str(), MNT_DETACH);
  // Only after the states were compared, since lifting the flag would itself show as a change.
  std::system(("chattr -i '" + (other / "inner" / "locked").string() + "'").c_str());
}

TEST_F(DiscreteDelete, AFolderSwappedForALinkAfterCountingGoesAsTheLink) {
  fs::create_directories(path("tree/sub"));
  std::ofstream(path("tree/sub/inner")) << "i";
  fs::create_directories(path("outside"));
  std::ofstream(path("outside/keep")) << "k";
  auto [number, code] = begin("", std::vector<std::string>{"tree"});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(entry(probeUntilCounted(number), "count"), 3);
  // The swap falls in the hold: the task has counted "sub" as a folder with a file in it, but
  // finds a link there when it starts to remove. Following that link would take outside/keep.
  fs::remove_all(path("tree/sub"));
  fs::create_directory_symlink(path("outside"), path("tree/sub"));
  EXPECT_EQ(unpauseAndFinish(number).second, 0);
  EXPECT_EQ(existing({path("tree"), path("outside/keep")}), "01");
}

TEST_F(DiscreteDelete, AbortOrEndBeforeUnpauseCancelsAndRemovesNothing) {
  makeFolderWithTwoFiles("tree");
  auto [aborted, code] = begin("", std::vector<std::string>{"tree"});
  ASSERT_EQ(code, 0);
  probeUntilCounted(aborted);
  auto answer = probe(aborted, {{"abort", Value::boolean(true)}});
  EXPECT_EQ(answer.second, ha::kCocoaUserCancelledError);
  EXPECT_EQ(entry(answer.first, "stat"), -10);
  const Value* err = answer.first.find("err");
  ASSERT_TRUE(err);
  // An error without a code reads as 0 here and fails the comparison.
  EXPECT_EQ(err->find("c") ? err->find("c")->longLongValue() : 0, ha::kCocoaUserCancelledError);

  // The same tree serves again because the aborted task took nothing from it.
  auto [ended, code2] = begin("", std::vector<std::string>{"tree"});
  ASSERT_EQ(code2, 0);
  probeUntilCounted(ended);
  // Ending a task that still holds answers the cancellation code, where ending a finished one
  // answers 0.
  EXPECT_EQ(ask(kEnd, ended), std::make_pair(Value(), ha::kCocoaUserCancelledError));
  EXPECT_EQ(existing({path("tree"), path("tree/one"), path("tree/two")}), "111");
}

TEST_F(DiscreteDelete, ClosingTheSessionStopsAHoldingTaskAndItsThread) {
  makeFolderWithTwoFiles("tree");
  const pid_t pid = agent.process->pid();
  // Linux lists one entry per thread of the process under /proc/<pid>/task.
  auto threads = [pid] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
  };
  // A session of its own, so that closing it leaves the fixture's client connected.
  ha::test::ProtocolClient second;
  ASSERT_TRUE(ha::test::logIn(second, agent.port()));
  // The baseline: both sessions in place on their own threads, no task.
  ASSERT_TRUE(ha::test::waitUntil([&] { return ha::test::threadsNamed(pid, "session ") == 2; }, 20));
  const size_t baseline = threads();

  const auto [begun, code] = ha::test::askAgent(
      second, kBeginDelete, argsPresent({Value(path("")), Value::array({Value("tree")})}));
  ASSERT_EQ(code, 0);
  const Value number = begun;  // a lambda may not capture a structured binding (clang 14)
  ASSERT_TRUE(ha::test::waitUntil(
      [&] {
        auto r = ha::test::askAgent(second, kProbe, argsPresent({number})).first;
        return r.isDictionary() && r.find("pfDone") && r.find("pfDone")->boolValue();
      },
      20));
  EXPECT_GT(threads(), baseline) << "the holding task has a thread";
  second.call(ha::test::agentRequest(ha::FourCC("LOGO")));
  second.close();
  // Strictly below the baseline, which included this session's thread: from a baseline of N the
  // holding task makes N + 1, losing only the task's thread gives N again, and only when both are
  // gone is it N - 1.
  EXPECT_TRUE(ha::test::waitUntil([&] { return threads() < baseline; }, 30))
      << "the session's thread and the task's are gone";
  EXPECT_EQ(existing({path("tree/one"), path("tree/two")}), "11");
}

// Each begin clears the last error on entry: after a failure the unoffered kinds answer 0.
TEST_F(DiscreteDelete, UnofferedKindsAnswerNothingWithCodeZero) {
  // The order of the rows matters: each 1008 row leaves 7 behind, so a begin that didn't touch the
  // last error would answer 7 and not 0.
  const ha::test::CommandCase cases[] = {
      {"set the code", kSetLastError, Value(7), {Value(), 7}},
      {"copy", kBeginCopy, args({Value::array({Value("file")}), Value(path("")), Value(path("folder")), Value::dictionary()}), {Value(), 0}},
      {"set the code again", kSetLastError, Value(7), {Value(), 7}},
      {"zip", kBeginZip, args({Value(path("")), Value::array({Value("file")}), Value(path("a.zip")), Value::dictionary()}), {Value(), 0}},
      {"set the code once more", kSetLastError, Value(7), {Value(), 7}},
      {"unzip", kBeginUnZip, args({Value(path("")), Value::array({Value("a.zip")}), Value::dictionary()}), {Value(), 0}},
      {"probe of a number never given", kProbe, argsPresent({Value(int64_t(42))}), {Value(), ha::kParamErr}},
  };
  expectAnswers(cases);
}

}  // namespace
