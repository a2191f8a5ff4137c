#pragma once
// A property-list file as Python's plistlib reads it (tests/agent/status_oracle.py): path
// ("/key/0/...") -> "type value" ("bool True", "datetime", "list 3").
#include <map>
#include <string>

#include "base/python_oracle.h"

namespace ha::test {

inline std::map<std::string, std::string> describePlistFile(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& line : runOracle("../agent/status_oracle.py", {path})) {
    size_t space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

}  // namespace ha::test
