#pragma once
// What a shell command prints on its standard output (its errors are dropped): the system's
// own tools as oracles of a test.
#include <cstdio>
#include <string>

namespace ha::test {

inline std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
  }
  return text;
}

}  // namespace ha::test
