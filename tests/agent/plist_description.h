#pragma once
// A property-list file as Python's plistlib reads it (tests/agent/status_oracle.py): path
// ("/key/0/...") -> "type value" ("bool True", "datetime", "list 3").
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace ha::test {

inline std::map<std::string, std::string> describePlistFile(const std::string& path) {
  std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/status_oracle.py' '" + path + "'";
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return {};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

}  // namespace ha::test
