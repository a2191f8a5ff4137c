#pragma once
// The scripted update server (update_test_server.py) for one test suite, and a checker
// pointed at it: the script on the trusted listener, downloads allowed from 127.0.0.1, the
// server's signing key as the download key.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/ddns/local_https_server.h"
#include "pane/update/version_checker.h"
#include "platform/bundle.h"

namespace ha::test {

// Counts the checker's calls to its interface.
struct RecordingUIDelegate : VLNVersionCheckerUIDelegateProtocol {
  int completed = 0, errors = 0, progress = 0, downloaded = 0, aborted = 0;
  void updateCheckCompletedForVersionChecker(VLNVersionChecker&) override { ++completed; }
  void errorOccuredForVersionChecker(VLNVersionChecker&) override { ++errors; }
  void downloadInProgressForVersionChecker(VLNVersionChecker&) override { ++progress; }
  void downloadCompletedForVersionChecker(VLNVersionChecker&) override { ++downloaded; }
  void downloadAbortedForVersionChecker(VLNVersionChecker&) override { ++aborted; }
};

// The server and what a test asks of it; a fixture starts it for its suite.
class UpdateServer {
 public:
  enum Listener : size_t { kTrusted, kUntrusted, kPlain };
  static constexpr const char* kScriptPath = "/UC/updatecheck.php";

  static void startServer() {
    server_ = new LocalHTTPSServer({"127.0.0.1:trusted", "127.0.0.1:untrusted", "127.0.0.1:plain"},
                                   "tests/pane/update/update_test_server.py");
  }
  static void stopServer() {
    delete server_;
    server_ = nullptr;
  }

  static std::string publicKey() {
    std::ifstream in(server_->dir() + "/update_key.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The shipped settings, pointed at the test server.
  static UpdateSettings settings(Listener listener = kTrusted) {
    UpdateSettings s = UpdateSettings::fromBundle(Bundle::main());
    s.scriptAddress = server_->url(listener, kScriptPath);
    s.allowedDownloadHosts = {"127.0.0.1"};
    s.downloadPublicKey = publicKey();
    return s;
  }

  static std::string url(const std::string& path) { return server_->url(kTrusted, path); }
  static std::string plainURL(const std::string& path) { return server_->url(kPlain, path); }

  using Lines = std::vector<std::pair<std::string, std::string>>;
  static Value lines(const Lines& l) {
    Value::Array a;
    for (const auto& [k, v] : l) a.push_back(Value(Value::Array{Value(k), Value(v)}));
    return Value(std::move(a));
  }

  // An update reply with the given lines, "auth" and "sign" as the server describes them
  // ("" leaves the line out).
  static Value updateReply(const Lines& l, const std::string& auth = "good", const std::string& sign = "good") {
    Value r = Value::dictionary();
    r.set("lines", lines(l));
    if (!auth.empty()) r.set("auth", auth);
    if (!sign.empty()) r.set("sign", sign);
    return r;
  }

  static Value file(const std::string& data, bool cut = false) {
    Value r = Value::dictionary();
    r.set("data", Bytes(data.begin(), data.end()));
    if (cut) r.set("cut", Value::boolean(true));
    return r;
  }

  static Value redirect(const std::string& to) {
    Value r = Value::dictionary();
    r.set("redirect", to);
    return r;
  }

  // A full offer of version `version` downloadable at `downloadPath`.
  static Lines offer(const std::string& version, const std::string& downloadPath) {
    return {{"UPDATE", "YES"}, {"VERSION", version}, {"NOTICE", url("/notes.html")}, {"DOWNLOAD", url(downloadPath)}};
  }

  static void script(Value::Dictionary replies) { server_->script(Value(std::move(replies))); }

  // The query fields of the last request to the update script.
  static Value::Dictionary lastQuery() {
    auto requests = server_->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (const Value* p = it->find("path"); p && p->stringValue() == kScriptPath) return it->find("fields")->dictionaryValue();
    return {};
  }
  // How many requests to the update script have had their reply sent (their delay over).
  static size_t answeredScriptRequests() {
    size_t n = 0;
    for (const Value& r : server_->requests())
      if (const Value* p = r.find("path"); p && p->stringValue() == kScriptPath && r.find("answered")) ++n;
    return n;
  }

  static LocalHTTPSServer* server_;
};

inline LocalHTTPSServer* UpdateServer::server_ = nullptr;

class UpdateServerTest : public ::testing::Test, public UpdateServer {
 protected:
  static void SetUpTestSuite() { startServer(); }
  static void TearDownTestSuite() { stopServer(); }
  void SetUp() override { ASSERT_TRUE(server_->ready()); }
};

}  // namespace ha::test
