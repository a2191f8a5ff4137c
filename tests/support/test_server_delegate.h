#pragma once
// A command-server delegate for tests: one user, switchable optional operations, and a few
// commands that exercise the server's paths.
//   "ECHO"  answers its arguments
//   "NORS"  answers nothing, with result code 5
//   "E074"  answers nothing, with result code 74
//   "THRO"  throws a runtime error
//   "THRM"  throws std::bad_alloc (memory ran out)
//   "HANG"  blocks until release() (waitUntilEntered() tells when it started)
//   "MADE"  answers data of the size given, made on demand: madeByte(i) at i
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/command_server_connection.h"

namespace ha::test {

class TestServerDelegate : public VLNCommandServerConnectionDelegateProtocol,
                           public RequestExecutor,
                           public LoginAuthority {
 public:
  RequestExecutor* requestExecutor() override { return this; }
  LoginAuthority* loginAuthority() override { return this; }

  // Two accounts.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kOtherUser = "bob";
  static constexpr const char* kOtherPassword = "hunter2";

  // Switches for the optional operations ("nothing" means not implemented).
  std::atomic<bool> canAuthenticate{true};
  std::atomic<bool> acceptsLogout{true};
  std::atomic<bool> headersValid{true};
  std::atomic<int> reclaimAnswer{1};      // 1 yes, 0 no, -1 not implemented
  std::atomic<bool> holdReclaim{false};   // the reclaim blocks like "HANG" before it answers
  std::set<uint32_t> allowedBeforeLogin;  // set before the server starts
  ha::Value extraIntrospection = ha::Value::dictionary();

  static uint8_t madeByte(size_t i) { return uint8_t(i * 7 + (i >> 12)); }

  CommandReply executeCommand(uint32_t code, const ha::Value& arguments, VLNCommandServerConnection&) override {
    const FourCC command(code);
    if (command == FourCC("NORS")) return CommandReply::failed(5, "no result");
    if (command == FourCC("E074")) return CommandReply::failed(74);
    if (command == FourCC("THRO")) throw std::runtime_error("thrown by the test delegate");
    if (command == FourCC("THRM")) throw std::bad_alloc();
    if (command == FourCC("MADE")) {
      return ha::Value::dataMadeOnDemand(size_t(arguments.intValue()), [](uint8_t* at, size_t offset, size_t count) {
        for (size_t i = 0; i < count; ++i) at[i] = madeByte(offset + i);
      });
    }
    if (command == FourCC("HANG")) {
      block();
      return ha::Value("released");
    }
    return arguments;
  }

  std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                       VLNCommandServerConnection*) override {
    {
      std::lock_guard<std::mutex> g(monitor_);
      lastUser_ = user;
      lastPassword_ = password;
    }
    if (!canAuthenticate) return std::nullopt;
    return (user == kUser && password == kPassword) || (user == kOtherUser && password == kOtherPassword);
  }
  bool deAuthenticateSessionOnConnection(VLNCommandServerConnection*) override { return acceptsLogout; }
  bool allowNonAuthenticatedCommand(uint32_t code) override { return allowedBeforeLogin.count(code) > 0; }
  bool validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection*) override { return headersValid; }
  ha::Value introspectionRecordForConnection(VLNCommandServerConnection*) override { return extraIntrospection; }
  std::optional<bool> reclaimSessionOnConnection(VLNCommandServerConnection* oldConnection,
                                                 VLNCommandServerConnection* newConnection) override {
    {
      std::lock_guard<std::mutex> g(monitor_);
      reclaims_.push_back({oldConnection->identifier(), newConnection->identifier()});
    }
    if (holdReclaim) block();
    const int answer = reclaimAnswer;
    if (answer < 0) return std::nullopt;
    return answer == 1;
  }

  void commandSessionIsStartingOnConnection(VLNCommandServerConnection*) override { ++sessionsStarted; }
  void commandSessionIsStoppingOnConnection(VLNCommandServerConnection* connection) override {
    std::lock_guard<std::mutex> g(monitor_);
    const auto ending = connection->endingError();
    endings_.push_back({connection->identifier(), ending ? int(ending->code()) : 0});
    changed_.notify_all();
  }

  // The last call a connection makes into its delegate.
  void didCloseConnection(VLNSocketConnection* connection) override {
    std::lock_guard<std::mutex> g(monitor_);
    closed_.push_back(connection->identifier());
    changed_.notify_all();
  }

  // --- For the test
  std::atomic<int> sessionsStarted{0};

  // Waits until the connection with this identifier has closed its socket.
  bool waitForClose(const std::string& identifier, double seconds = 15) {
    std::unique_lock<std::mutex> l(monitor_);
    return changed_.wait_for(l, std::chrono::duration<double>(seconds),
                             [&] { return std::find(closed_.begin(), closed_.end(), identifier) != closed_.end(); });
  }

  struct Ending {
    std::string identifier;
    int errorCode;
  };
  // Waits until `count` sessions have ended (false after `seconds`).
  bool waitForEndings(size_t count, double seconds = 15) {
    std::unique_lock<std::mutex> l(monitor_);
    return changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return endings_.size() >= count; });
  }
  std::vector<Ending> endings() {
    std::lock_guard<std::mutex> g(monitor_);
    return endings_;
  }
  std::vector<std::pair<std::string, std::string>> reclaims() {
    std::lock_guard<std::mutex> g(monitor_);
    return reclaims_;
  }
  std::pair<std::string, std::string> lastLogin() {
    std::lock_guard<std::mutex> g(monitor_);
    return {lastUser_, lastPassword_};
  }
  bool waitUntilEntered(double seconds = 15) {
    std::unique_lock<std::mutex> l(monitor_);
    return changed_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(monitor_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void block() {
    std::unique_lock<std::mutex> l(monitor_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(l, [this] { return released_; });
  }

  std::mutex monitor_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::string lastUser_, lastPassword_;
  std::vector<Ending> endings_;
  std::vector<std::string> closed_;
  std::vector<std::pair<std::string, std::string>> reclaims_;
};

}  // namespace ha::test
