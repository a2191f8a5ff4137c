#pragma once
// Runs tests/net/tls_peer.py, either to completion or alongside the test (a TLS client
// that the test's server side talks to).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace ha::test {

// Arguments are passed single-quoted: keep them to hex, numbers, paths and plain words.
class TlsPeer {
 public:
  explicit TlsPeer(const std::vector<std::string>& args) {
    std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/net/tls_peer.py'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    pipe_ = popen(cmd.c_str(), "r");
  }
  ~TlsPeer() { finish(); }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // Waits for the script to end; its output lines, or none when it failed.
  std::vector<std::string> finish() {
    if (!pipe_) return lines_;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
    const bool ok = pclose(pipe_) == 0;
    pipe_ = nullptr;
    size_t start = 0;
    for (size_t end; ok && (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.push_back(out.substr(start, end - start));
    }
    return lines_;
  }

 private:
  FILE* pipe_ = nullptr;
  std::vector<std::string> lines_;
};

// "key=value" lines as a map (a later line wins).
inline std::map<std::string, std::string> peerFields(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

inline std::vector<std::string> runTlsPeer(const std::vector<std::string>& args) { return TlsPeer(args).finish(); }

}  // namespace ha::test
