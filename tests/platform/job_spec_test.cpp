// labels: unit parser
#include "platform/job_spec.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include "base/plist.h"

using ha::JobSpec;
using ha::Value;

namespace {

// Builds job property lists and checks how JobSpec reads them, and when a job may start next. The
// helper begins with a valid job, then adds or replaces the overrides, and erases the removed keys
// last, so a key given in both is absent. Each test thus states only how its job differs from the
// valid one. The shipped property list is read from the source tree, so a change to its limits or
// throttle must be matched here.
Value job(Value::Dictionary overrides, std::initializer_list<const char*> removed = {}) {
  Value::Dictionary d = {{"Label", Value("com.example.job")},
                         {"ProgramArguments", Value::array({Value("/usr/bin/prog"), Value("-x")})}};
  for (auto& [k, v] : overrides) d[k] = v;
  for (const char* k : removed) d.erase(k);
  return Value(d);
}

}  // namespace

TEST(JobSpec, ReadsTheFourKeys) {
  auto spec = JobSpec::fromPropertyList(
      job({{"KeepAlive", Value::boolean(true)}, {"ThrottleInterval", Value(int64_t(3))}, {"Other", Value("x")}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->label, "com.example.job");
  EXPECT_EQ(spec->programArguments, (std::vector<std::string>{"/usr/bin/prog", "-x"}));
  EXPECT_TRUE(spec->keepAlive);
  EXPECT_EQ(spec->throttleInterval, 3);
  EXPECT_EQ(spec->programName(), "prog");

  // With neither key given, the job is not kept alive and its throttle is 10 seconds.
  auto plain = JobSpec::fromPropertyList(job({}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->keepAlive);
  EXPECT_EQ(plain->throttleInterval, 10);
}

TEST(JobSpec, RefusesMalformedJobs) {
  // Apart from the first, each case spoils one thing in a job that would otherwise be accepted, so
  // a refusal can only come from that one.
  const struct {
    const char* why;
    Value plist;
  } cases[] = {
      {"not a dictionary", Value::array()},
      {"no label", job({}, {"Label"})},
      {"empty label", job({{"Label", Value("")}})},
      {"label is a path", job({{"Label", Value("../x")}})},
      {"label not a string", job({{"Label", Value(int64_t(1))}})},
      {"no arguments", job({}, {"ProgramArguments"})},
      {"empty arguments", job({{"ProgramArguments", Value::array()}})},
      {"argument not a string", job({{"ProgramArguments", Value::array({Value("/bin/x"), Value(int64_t(1))})}})},
      {"relative program", job({{"ProgramArguments", Value::array({Value("prog")})}})},
      {"keep alive not a boolean", job({{"KeepAlive", Value("yes")}})},
      {"negative throttle", job({{"ThrottleInterval", Value(int64_t(-1))}})},
      {"throttle not a number", job({{"ThrottleInterval", Value("10")}})},
      {"limits not a dictionary", job({{"SoftResourceLimits", Value(int64_t(8))}})},
      {"file limit not an integer",
       job({{"HardResourceLimits", Value::dictionary({{"NumberOfFiles", Value("many")}})}})},
      {"file limit zero", job({{"SoftResourceLimits", Value::dictionary({{"NumberOfFiles", Value(int64_t(0))}})}})},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(JobSpec::fromPropertyList(c.plist, &error)) << c.why;
    // A refusal must also explain itself: callers print this text.
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

TEST(JobSpec, ShippedJobKeepsTheAgentAlive) {
  std::string error;
  auto spec =
      JobSpec::readFile(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist", &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->label, "com.velltechnologies.halvoagent");
  EXPECT_EQ(spec->programName(), "HalvoAgentRemote");
  EXPECT_TRUE(spec->keepAlive);
  EXPECT_EQ(spec->throttleInterval, 10);
  // Descriptors for every session and the agent's own files, as the systemd unit has.
  EXPECT_EQ(spec->softOpenFileLimit, 8192u);
  EXPECT_EQ(spec->hardOpenFileLimit, 8192u);
}

TEST(JobSpec, NextStartWaitsForTheThrottleSinceTheLastStart) {
  const struct {
    double lastStart, now, throttle, expected;
  } cases[] = {
      {100, 101, 10, 110},  // exited after 1 s: waits out the rest
      {100, 200, 10, 200},  // ran long: at once
      {100, 110, 10, 110},
      {100, 100, 0, 100},
  };
  // The result is the later of lastStart + throttle and now. A start at 100 with throttle 10
  // allows the next at 110: asked at 101 it gives 110, asked at 200 it gives 200. Whole numbers
  // this small are exact as doubles, so plain equality holds.
  for (const auto& c : cases) EXPECT_EQ(ha::nextStartTime(c.lastStart, c.now, c.throttle), c.expected);
}
