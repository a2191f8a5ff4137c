#pragma once
// The agent tests of folder aggregation: a logged-in agent beside a loop-mounted volume of
// the test's parameter type, and the Python walk (tests/agent/aggregation_oracle.py:
// os.lstat and os.getxattr) that gives the totals each walker should find.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "support/test_paths.h"

namespace ha::test {

struct Totals {
  double date = 0;  // seconds since 1970
  uint64_t size = 0;
  uint64_t valence = 0;
};

inline Totals oracle(const std::string& walker, bool withForks, const std::string& folder) {
  const std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/aggregation_oracle.py' " +
                          walker + (withForks ? " with-forks '" : " without-forks '") + folder + "'";
  Totals t;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, p)) std::istringstream(line) >> t.date >> t.size >> t.valence;
    ::pclose(p);
  }
  return t;
}

// A logged-in agent and a volume of the parameter's type (FileCommandsOnVolume).
struct AggregationCommands : FileCommandsOnVolume {
  Value reference(const std::string& name) {
    auto ref = macfs::LinuxStore().referenceForPath(path(name));
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  // (The setters leave the last error as it was, so their replies' codes are not looked at.)
  void settings(uint64_t alt, bool ignoreForks) {
    ask(1306, Value::uinteger(alt, NumType::ULongLong));
    ask(1304, Value::boolean(ignoreForks));
    EXPECT_EQ(ask(1307, Value()).first.unsignedLongLongValue(), alt);
  }
  // The totals of a 1066/1067 set, or of the "1"-"4" entries of a 10661 ID set.
  static Totals totalsOf(const Value& set, int first) {
    auto at = [&](int i) { return set.find(std::to_string(first + i)); };
    Totals t;
    if (at(1)) t.date = at(1)->dateValue() + kSecondsFrom1970To2001;
    if (at(2)) t.size = at(2)->unsignedLongLongValue();
    if (at(3)) t.valence = at(3)->unsignedLongLongValue();
    return t;
  }
  static void expectTotals(const Totals& got, const Totals& want, const std::string& what) {
    // Catalog dates carry 1/65535 of a second.
    EXPECT_NEAR(got.date, want.date, 5e-5) << what;
    EXPECT_EQ(got.size, want.size) << what;
    EXPECT_EQ(got.valence, want.valence) << what;
  }
};

}  // namespace ha::test
