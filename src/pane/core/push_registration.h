#pragma once
// VLPushRegistration: a client of the push-message web service, for a host application that
// embeds the settings application's core (nothing here makes one). It registers this
// machine and user as a message transmitter, deregisters it, and posts typed messages with
// a summary and a JSON payload to a receiver the service knows.
//
// Every command is one HTTPS GET of the service script, the command and its arguments in
// the query (each key and value percent-encoded on its own, so no value adds or changes an
// argument); the reply is JSON or "key=value" pieces. The client is the URL connection's
// delegate: the response is collected asynchronously into commandResponseData, ended by
// commandResponseValid or commandResponseError, while the command turns a run loop of its
// own on the calling thread. Calls block that thread (a bad-receiver answer pauses 2 s
// besides), so hosts keep them off their main thread.
//
// Server trust: the host of serverAddress() is trusted and any other host is not (both
// logged), but a certificate is verified against the system's CA bundle in either case:
// trusting the service's host never admits a certificate that does not verify.
//
// A command follows at most kMaxRedirects redirects, HTTP redirects and the service's
// "server-redirect" answers together, and only to https addresses. A followed
// "server-redirect" moves the client to the new address for good ("push_server").
//
// The five string fields and the three of the response have atomic accessors: any thread
// may read them, also during a command. Two commands of one client must not run at the
// same time.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/value.h"
#include "base/vlb_object.h"
#include "pane/core/url_connection.h"

namespace ha {

class Bundle;
class PreferenceDomain;

// What the host application lends its push clients.
struct PushRegistrationHost {
  // The host's settings domain: "push_server", "push_checksum_pad_a", "push_checksum_pad_b".
  std::shared_ptr<PreferenceDomain> defaults;
  // The host's bundle (borrowed; outlives every client): "CFBundleName" and the texts.
  Bundle* bundle = nullptr;
  // The pause after a bad-receiver answer; empty: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

}  // namespace ha

class VLPushRegistration : public VLBObject, public ha::Archivable, public ha::URLConnectionDelegate {
 public:
  static constexpr const char* kClassName = "VLPushRegistration";
  // Posted on the default notification centre with the client as object.
  static constexpr const char* kRegisteredNotification = "PushRegistrationRegisteredWithServer";
  static constexpr const char* kDeregisteredNotification = "PushRegistrationDeRegisteredWithServer";
  // Keys of the host's settings domain.
  static constexpr const char* kServerKey = "push_server";
  static constexpr const char* kPadAKey = "push_checksum_pad_a";
  static constexpr const char* kPadBKey = "push_checksum_pad_b";
  static constexpr const char* kBuiltInServer = "https://push.velltechnologies.com/pushserver.php";
  static constexpr int kMaxRedirects = 3;
  static constexpr size_t kMaxSummaryCharacters = 100;
  static constexpr std::chrono::seconds kBadReceiverPause{2};
  // The service's answer to a post whose receiver it does not know, and to one whose
  // transmitter registration it no longer knows.
  static constexpr int kBadReceiverCode = 5;
  static constexpr int kUnknownTransmitterCode = 6;

  // Arguments in the order they are sent.
  using Arguments = std::vector<std::pair<std::string, std::string>>;

  // A client with the fields of `userName` and this machine, registered with the service;
  // nothing when the registration fails.
  static std::shared_ptr<VLPushRegistration> create(ha::PushRegistrationHost host,
                                                    std::optional<std::string> userName);

  // An unregistered client with no fields set: for decoding and copies.
  explicit VLPushRegistration(ha::PushRegistrationHost host);

  // The non-empty "push_server" of the host's domain, else the built-in address.
  std::string serverAddress() const;
  // The checksum of `text` with the host's pad words ("push_checksum_pad_a" and "_b", four
  // ASCII characters each), else the built-in ones, which the service shares.
  std::string calcHashStr(std::string_view text) const;

  // True when the stored machine ID, user ID and product name are those a new client for
  // `userName` would have now.
  bool validateLocalConfigWithUserID(const std::optional<std::string>& userName) const;
  // The user ID becomes the name, or the computer name without one.
  void assignNewUserID(const std::optional<std::string>& userName);

  // False at once, without contacting the service, when a registration ID exists.
  bool registerWithServer();
  // Without a registration ID: a new instance ID and true, without contacting the service.
  bool deregisterFromServer();
  // Posts a message. `payload`: a dictionary, a string (sent as {"msg": string}) or null
  // (sent as {"msg": ""}); anything else, or a dictionary JSON cannot carry, fails without
  // an error. A failure after contacting the service fills `error` (when given) with the
  // code and its text, in the domain kClassName.
  bool sendMessageType(long messageType, const std::string& receiverID, const std::string& summary,
                       const ha::Value& payload, std::optional<ha::Error>* error = nullptr);
  // One command: the reply dictionary; {"err_code": "-2"} for a body that is no reply;
  // nothing when no body arrived (failure, HTTP error, refused redirect).
  std::optional<ha::Value::Dictionary> sendCommand(std::string_view command, const Arguments& arguments = {});

  std::optional<std::string> instanceID() const { return field(&Fields::instanceID); }
  std::optional<std::string> machineID() const { return field(&Fields::machineID); }
  std::optional<std::string> userID() const { return field(&Fields::userID); }
  std::optional<std::string> productName() const { return field(&Fields::productName); }
  std::optional<std::string> registrationID() const { return field(&Fields::registrationID); }
  void setInstanceID(std::optional<std::string> v) { setField(&Fields::instanceID, std::move(v)); }
  void setMachineID(std::optional<std::string> v) { setField(&Fields::machineID, std::move(v)); }
  void setUserID(std::optional<std::string> v) { setField(&Fields::userID, std::move(v)); }
  void setProductName(std::optional<std::string> v) { setField(&Fields::productName, std::move(v)); }
  void setRegistrationID(std::optional<std::string> v) { setField(&Fields::registrationID, std::move(v)); }

  // The response of the last command, as its connection delivered it.
  bool commandResponseValid() const { return commandResponseValid_.load(); }
  void setCommandResponseValid(bool v) { commandResponseValid_ = v; }
  std::optional<ha::Error> commandResponseError() const;
  ha::Bytes commandResponseData() const;

  // The URL connection's delegate. The server-trust rule: for the host of serverAddress()
  // "trusting connection to host", UseCredential; for another host "Not trusting
  // connection to host", ContinueWithoutCredential; any other challenge:
  // ContinueWithoutCredential. A response empties the data, data is appended, a failure
  // is logged ("Connection error: ...") and kept, the end sets the valid flag.
  ha::URLChallengeDisposition connectionWillSendRequestForAuthenticationChallenge(
      ha::URLConnection& connection, const ha::URLAuthenticationChallenge& challenge) override;
  void connectionDidReceiveResponse(ha::URLConnection& connection, const ha::URLResponse& response) override;
  void connectionDidReceiveData(ha::URLConnection& connection, std::span<const uint8_t> data) override;
  void connectionDidFailWithError(ha::URLConnection& connection, const ha::Error& error) override;
  void connectionDidFinishLoading(ha::URLConnection& connection) override;

  // A new client (new identifier) with the same five fields and host.
  std::shared_ptr<VLBObject> copy() const override;

  // Archive: the root object's part, then "IID", "MID", "UNAM", "PNAM", "RGID"; a missing
  // field writes no key.
  ha::Value::Dictionary archiveDictionary() const;
  static std::shared_ptr<VLPushRegistration> fromArchiveDictionary(ha::PushRegistrationHost host,
                                                                   const ha::Value::Dictionary& keys);
  // Adds the class to the archive registry; decoded clients get `host`. The first call
  // decides; later calls change nothing and answer true.
  static bool registerArchiveClass(ha::PushRegistrationHost host);

  std::string archiveClassName() const override { return kClassName; }
  bool isEqualTo(const ha::Archivable& other) const override;

 private:
  struct Fields {
    std::optional<std::string> instanceID, machineID, userID, productName, registrationID;
  };
  VLPushRegistration(const VLPushRegistration& source);

  std::optional<std::string> field(std::optional<std::string> Fields::*which) const {
    std::lock_guard<std::mutex> g(fieldsMutex_);
    return fields_.*which;
  }
  void setField(std::optional<std::string> Fields::*which, std::optional<std::string> v) {
    std::lock_guard<std::mutex> g(fieldsMutex_);
    fields_.*which = std::move(v);
  }
  Fields fieldsSnapshot() const {
    std::lock_guard<std::mutex> g(fieldsMutex_);
    return fields_;
  }

  std::string text(const char* key) const;
  std::optional<std::string> productNameNow() const;
  // "user/computer", whichever of the two exists, else the text for "UNKNOWN".
  std::optional<std::string> userIDFor(const std::optional<std::string>& userName) const;
  // Machine, user, product and instance IDs and the checksum over the four.
  Arguments identityArguments() const;
  // The body of one GET of `request`, collected by this client's connection callbacks on
  // a loop turned here; nothing when it failed. `redirects`: the redirects followed.
  std::optional<std::string> fetchBody(ha::URLRequest request, int& redirects);
  std::optional<ha::Value::Dictionary> sendCommandWithin(std::string_view command, const Arguments& arguments,
                                                         int& redirectsLeft);
  std::optional<ha::Value::Dictionary> post(long messageType, const std::string& receiverID,
                                            const std::string& summary, const std::string& payloadHex);
  void pause(std::chrono::milliseconds how) const;

  ha::PushRegistrationHost host_;
  mutable std::mutex fieldsMutex_;
  Fields fields_;
  std::atomic<bool> commandResponseValid_{false};
  mutable std::mutex responseMutex_;
  std::optional<ha::Error> commandResponseError_;
  ha::Bytes commandResponseData_;
};
