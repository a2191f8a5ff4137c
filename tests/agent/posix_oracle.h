#pragma once
// What the system's own tools say about an item or its volume (tests/agent/posix_oracle.py):
// "lstat" or "statfs" of a path, as key=value fields.
#include <cstdio>
#include <string>

#include "agent_session_fixture.h"
#include "support/test_paths.h"

namespace ha::test {

inline Fields posixOracle(const std::string& what, const std::string& path) {
  const std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/posix_oracle.py' " + what +
                          " '" + path + "'";
  Fields fields;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (::fgets(line, sizeof line, pipe)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (auto eq = text.find('='); eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
    }
    ::pclose(pipe);
  }
  return fields;
}

}  // namespace ha::test
