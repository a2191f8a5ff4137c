#pragma once
// The agent tests of collected information: a logged-in agent beside a loop-mounted volume
// of the test's parameter type, the session in a chosen record form, and the Python oracle
// (tests/agent/collected_info_oracle.py: os.lstat, struct, hashlib, plistlib).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>

#include "base/string_additions.h"
#include "file_command_calls.h"
#include "support/test_paths.h"

namespace ha::test {

struct CollectedInfoCommands : FileCommandsOnVolume {
  void SetUp() override {
    FileCommandsOnVolume::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    useForm(1, 64, 64);
  }
  static Value flags(uint32_t f) { return Value::integer(int32_t(f), NumType::Int); }
  void useForm(int32_t byteOrder, int32_t dataWidth, int32_t inodeWidth) {
    for (auto [code, value] : {std::pair{1164, byteOrder}, std::pair{11641, dataWidth}, std::pair{11642, inodeWidth}})
      ASSERT_TRUE(client.call(agentRequest(FourCC(code), Value(value))));
  }
  // 10691: the dictionary (null on failure) and the reply's code.
  std::pair<Value, int32_t> collect(const std::string& p, uint32_t f) { return ask(10691, args({Value(p), flags(f)})); }

  static void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static void setAttribute(const std::string& p, const std::string& name, const std::string& value) {
    ASSERT_EQ(::lsetxattr(p.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << p << " " << name;
  }
  static Fields oracle(const std::string& arguments) {
    return commandFields(std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/collected_info_oracle.py' " +
                         arguments);
  }
  static std::string hex(const Bytes& b) { return hexStringWithData(b); }
  static std::string keysOf(const Value& d) {
    std::string keys;
    for (const auto& [k, v] : d.dictionaryValue()) keys += (keys.empty() ? "" : ",") + k;
    return keys;
  }
};

}  // namespace ha::test
