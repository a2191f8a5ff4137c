#pragma once
// Starts https_test_server.py (or another server script taking the same arguments) on
// loopback for one test suite, in a temporary system root (resources installed) whose CA
// bundle trusts the server's "trusted" listeners.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/plist.h"
#include "base/value.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

extern char** environ;

namespace ha::test {

class LocalHTTPSServer {
 public:
  // Listener specs "ADDR:KIND", KIND trusted | untrusted | plain.
  // `serverScript` relative to the source tree.
  explicit LocalHTTPSServer(std::vector<std::string> listeners,
                            std::string serverScript = "tests/agent/ddns/https_test_server.py")
      : specs_(std::move(listeners)), serverScript_(std::move(serverScript)) {
    std::filesystem::create_directories(dir());
    spawn();
    trustServer();
  }

  ~LocalHTTPSServer() {
    if (toServer_ >= 0) ::close(toServer_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ports_.size() == specs_.size(); }
  std::string sysroot() const { return root_.path(); }
  // The server's working folder (certificates, script, request log).
  std::string dir() const { return root_ / "server"; }

  // "ADDR:PORT" of a listener.
  std::string hostPort(size_t listener) const {
    return specs_[listener].substr(0, specs_[listener].rfind(':')) + ":" + std::to_string(ports_.at(listener));
  }
  std::string url(size_t listener, const std::string& pathAndQuery) const {
    bool plain = specs_[listener].ends_with(":plain");
    return std::string(plain ? "http://" : "https://") + hostPort(listener) + pathAndQuery;
  }

  // Replaces the script: path -> reply dictionary (see the server's description).
  void script(const Value& replies) const {
    if (!writePropertyListFile(dir() + "/script.plist", replies, PlistFormat::XML)) ADD_FAILURE() << "no script written";
  }

  // Every request the server saw, oldest first.
  Value::Array requests() const {
    auto v = readPropertyListFile(dir() + "/requests.plist");
    return v && v->isArray() ? v->arrayValue() : Value::Array{};
  }

 private:
  void spawn() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(HA_SOURCE_DIR) + "/" + serverScript_;
    std::string d = dir();
    std::vector<char*> argv = {const_cast<char*>(HA_PYTHON), script.data(), d.data()};
    for (std::string& s : specs_) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, HA_PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while (text.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
      text.append(buf, size_t(n));
    ::close(out[0]);
    std::istringstream lines(text);
    for (std::string word; lines >> word;) {
      if (word != "listener") continue;
      size_t index;
      int port;
      lines >> index >> port;
      ports_.push_back(port);
    }
  }

  void trustServer() {
    std::filesystem::path bundle = SystemPaths::get(SystemPath::CABundle);
    std::filesystem::create_directories(bundle.parent_path());
    std::filesystem::copy_file(dir() + "/ca.pem", bundle, std::filesystem::copy_options::overwrite_existing);
  }

  TempRoot root_{/*installResources=*/true};
  std::vector<std::string> specs_;
  std::string serverScript_;
  std::vector<int> ports_;
  pid_t pid_ = -1;
  int toServer_ = -1;
};

}  // namespace ha::test
