#pragma once
// Runs a Python oracle script of tests/base and returns its output lines.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace ha::test {

// Arguments are passed single-quoted: keep them to hex, numbers and plain words.
inline std::vector<std::string> runOracle(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/base/" + script + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return {};
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string runOracleLine(const std::string& script, const std::vector<std::string>& args) {
  auto lines = runOracle(script, args);
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace ha::test
