/*
 * Registers this machine with a push service and sends messages through it, each command being an
 * https URL with its arguments in the query. A command blocks its caller: sendCommand builds the
 * URL, fetchBody drives a run loop of its own while the connection's callbacks collect the body,
 * and the parsed reply comes back as a dictionary. Registration yields a reference that posting
 * and deregistering need; sending a message obtains one first when it is missing. A reply may also
 * move the client to another server, whose address is kept in the host's defaults and used from
 * then on.
 */
#include "pane/core/push_registration.h"

#include <thread>

#include "agent/ddns/url_text.h"
#include "base/archive/archive_registry.h"
#include "base/console_log.h"
#include "base/guid.h"
#include "base/notification_center.h"
#include "base/string_additions.h"
#include "base/utf8.h"
#include "pane/core/push_service_text.h"
#include "platform/bundle.h"
#include "platform/machine_specific.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"

using ha::Value;

namespace {

// Shared with the service; a host may set its own in its settings domain.
constexpr const char* kBuiltInPadA = "vLp7";
constexpr const char* kBuiltInPadB = "Qx3h";
constexpr size_t kPadLength = 4;

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A reply's text entry: strings as they are, integers in decimal (a JSON reply may send
// its reference as a number); nothing for anything else or an empty text.
std::optional<std::string> entryText(const Value::Dictionary& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->second.isString() && !it->second.stringValue().empty()) return it->second.stringValue();
  // A reference sent as the number 4711 is kept as the text "4711" and goes back to the service in
  // that form.
  if (it->second.isInteger()) return std::to_string(it->second.longLongValue());
  return std::nullopt;
}

bool resultIs(const std::optional<Value::Dictionary>& reply, std::string_view result) {
  // No reply matches no result, so sendCommand's answer can be passed in directly; once this
  // returns true, the caller may dereference the reply.
  if (!reply) return false;
  auto it = reply->find("result");
  return it != reply->end() && it->second.isString() && it->second.stringValue() == result;
}

int64_t errorCodeOf(const Value::Dictionary& reply) {
  auto it = reply.find("err_code");
  // A reply without a code reads as 0, which sendMessageType later turns into -1.
  return it == reply.end() ? 0 : it->second.longLongValue();
}

std::string cutToCharacters(const std::string& text, size_t count) {
  // Counts code points, not bytes, so a multi-byte character is not split: "häuser" cut to 2 gives
  // "hä", which is three bytes long. Text that cannot be decoded is returned uncut.
  auto points = ha::decodeUtf8(text);
  if (!points || points->size() <= count) return text;
  return ha::encodeUtf8(std::u32string_view(*points).substr(0, count));
}

std::string padWord(ha::PreferenceDomain* defaults, const char* key, const char* builtIn) {
  if (!defaults) return builtIn;
  auto word = defaults->stringValue(key);
  // A stored word counts only if it is exactly four bytes of printable ASCII; otherwise the
  // built-in one is used. "ab12" is taken, "abc" is too short, and four bytes with a tab among
  // them fail the range check below.
  if (!word || word->size() != kPadLength) return builtIn;
  for (unsigned char c : *word)
    if (c < 0x20 || c > 0x7e) return builtIn;
  return *word;
}

}  // namespace

VLPushRegistration::VLPushRegistration(ha::PushRegistrationHost host) : host_(std::move(host)) {}

// Copies the host and the five identity fields, the registration reference included, so the copy
// speaks to the service as the same transmitter. The state of a command in progress is not taken
// over.
VLPushRegistration::VLPushRegistration(const VLPushRegistration& source)
    : VLBObject(source), ha::Archivable(source), host_(source.host_), fields_(source.fieldsSnapshot()) {}

std::shared_ptr<VLPushRegistration> VLPushRegistration::create(ha::PushRegistrationHost host,
                                                               std::optional<std::string> userName) {
  auto client = std::make_shared<VLPushRegistration>(std::move(host));
  // The identity must be complete before registerWithServer, which sends these fields and their
  // checksum. When registration fails the client is dropped and the caller gets null.
  client->setInstanceID(ha::generateGUID());
  std::string machine = VLBMachineSpecific::machineSerialNumber();
  if (!machine.empty()) client->setMachineID(machine);
  client->setProductName(client->productNameNow());
  client->setUserID(client->userIDFor(userName));
  if (!client->registerWithServer()) return nullptr;
  return client;
}

std::string VLPushRegistration::serverAddress() const {
  // A stored address wins over the built-in one. It is looked up for each command, which is how a
  // redirect stored by sendCommandWithin takes effect.
  if (host_.defaults)
    if (auto stored = host_.defaults->stringValue(kServerKey); stored && !stored->empty()) return *stored;
  return kBuiltInServer;
}

std::string VLPushRegistration::calcHashStr(std::string_view text) const {
  return ha::pushChecksum(text, padWord(host_.defaults.get(), kPadAKey, kBuiltInPadA),
                          padWord(host_.defaults.get(), kPadBKey, kBuiltInPadB));
}

std::string VLPushRegistration::text(const char* key) const {
  // Without a bundle the key itself serves as the text, so a message is still produced.
  return host_.bundle ? host_.bundle->localizedString(key) : std::string(key);
}

std::optional<std::string> VLPushRegistration::productNameNow() const {
  if (!host_.bundle) return std::nullopt;
  auto name = host_.bundle->infoValue("CFBundleName");
  if (!name || !name->isString() || name->stringValue().empty()) return std::nullopt;
  return name->stringValue();
}

std::optional<std::string> VLPushRegistration::userIDFor(const std::optional<std::string>& userName) const {
  auto computer = VLBMachineSpecific::computerName();
  // User "ann" on computer "desk" gives "ann/desk"; with only one of the names known that one
  // stands alone, and with neither the localized "UNKNOWN" is used.
  if (nonEmpty(userName) && nonEmpty(computer)) return *userName + "/" + *computer;
  if (nonEmpty(userName)) return userName;
  if (nonEmpty(computer)) return computer;
  return text("UNKNOWN");
}

// Works out the identity afresh and compares it with the stored one, changing nothing. An empty
// serial number becomes an absent one, because create leaves the machine field unset in that case
// and the two must match.
bool VLPushRegistration::validateLocalConfigWithUserID(const std::optional<std::string>& userName) const {
  std::string machine = VLBMachineSpecific::machineSerialNumber();
  std::optional<std::string> machineNow;
  if (!machine.empty()) machineNow = machine;
  Fields f = fieldsSnapshot();
  return f.machineID == machineNow && f.userID == userIDFor(userName) && f.productName == productNameNow();
}

void VLPushRegistration::assignNewUserID(const std::optional<std::string>& userName) {
  setUserID(nonEmpty(userName) ? userName : VLBMachineSpecific::computerName());
}

VLPushRegistration::Arguments VLPushRegistration::identityArguments() const {
  // One snapshot feeds both the arguments and the checksum, so the two agree even if a field is
  // changed meanwhile.
  Fields f = fieldsSnapshot();
  const std::string machine = f.machineID.value_or(""), user = f.userID.value_or(""),
                    product = f.productName.value_or(""), instance = f.instanceID.value_or("");
  // The checksum covers the four values joined in this order without separators, an absent one as
  // empty text. Machine "M1", user "ann/desk", product "P" and instance "I9" are hashed as
  // "M1ann/deskPI9".
  return {{"machine_id", machine},
          {"user_id", user},
          {"product_id", product},
          {"instance_id", instance},
          {"checksum", calcHashStr(machine + user + product + instance)}};
}

bool VLPushRegistration::registerWithServer() {
  // Returns false when a reference is already held, too, so false alone does not mean
  // unregistered; sendMessageType checks registrationID() instead.
  if (registrationID()) return false;
  auto reply = sendCommand("push_xmit_register", identityArguments());
  if (!resultIs(reply, "success")) return false;
  auto reference = entryText(*reply, "ref_id");
  if (!reference) return false;
  // The reference is stored before the notification goes out, so observers find the client already
  // registered.
  setRegistrationID(reference);
  ha::NotificationCenter::defaultCenter().post(kRegisteredNotification, this);
  return true;
}

bool VLPushRegistration::deregisterFromServer() {
  auto reference = registrationID();
  // With no reference there is nothing to tell the service: the client just takes a new instance
  // identifier, and no notification is posted.
  if (!reference) {
    setInstanceID(ha::generateGUID());
    return true;
  }
  Arguments arguments = identityArguments();
  arguments.insert(arguments.begin(), {"xmitter_ref", *reference});
  // A refusal or a missing reply keeps the reference and the instance identifier, so the call can
  // be repeated with the same identity.
  if (!resultIs(sendCommand("push_xmit_deregister", arguments), "success")) return false;
  setRegistrationID(std::nullopt);
  setInstanceID(ha::generateGUID());
  ha::NotificationCenter::defaultCenter().post(kDeregisteredNotification, this);
  return true;
}

std::optional<Value::Dictionary> VLPushRegistration::post(long messageType, const std::string& receiverID,
                                                          const std::string& summary, const std::string& payloadHex) {
  // sendMessageType makes sure of a reference before it calls this; without one the argument would
  // be sent empty.
  return sendCommand("push_xmit_post", {{"xmitter_ref", registrationID().value_or("")},
                                        {"message_type", std::to_string(messageType)},
                                        {"receiver_id", receiverID},
                                        {"summary", summary},
                                        {"payload", payloadHex}});
}

bool VLPushRegistration::sendMessageType(long messageType, const std::string& receiverID, const std::string& summary,
                                         const Value& payload, std::optional<ha::Error>* error) {
  // The result of the registration is ignored on purpose of the next check: what counts is whether
  // a reference exists afterwards.
  if (!registrationID()) registerWithServer();
  if (!registrationID()) return false;

  // The service gets a JSON object in every case: a null payload becomes an empty "msg", a string
  // becomes the "msg" itself and a dictionary is sent as it is. Other types are refused before
  // anything is posted.
  Value::Dictionary body;
  if (payload.isNull())
    body.emplace("msg", Value(""));
  else if (payload.isString())
    body.emplace("msg", payload);
  else if (payload.isDictionary())
    body = payload.dictionaryValue();
  else
    return false;
  auto json = ha::jsonObjectText(body);
  if (!json) return false;
  // The JSON bytes travel as hex digits, so the payload entry takes two characters in the URL for
  // each byte.
  const std::string hex = ha::hexStringWithData(std::span(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
  const std::string cut = cutToCharacters(summary, kMaxSummaryCharacters);

  auto reply = post(messageType, receiverID, cut, hex);
  if (resultIs(reply, "success")) return true;
  // The service no longer knows the stored reference. It has to be cleared first, since
  // registerWithServer refuses while one is held. The message is then posted once more under the
  // new reference; if registering fails, the first reply is the one reported below.
  if (resultIs(reply, "fail") && errorCodeOf(*reply) == kUnknownTransmitterCode) {
    setRegistrationID(std::nullopt);
    if (registerWithServer()) {
      reply = post(messageType, receiverID, cut, hex);
      if (resultIs(reply, "success")) return true;
    }
  }

  int64_t code;
  std::optional<std::string> message;
  // Sorts the failure into a code: -1 for no reply, -2 for a reply that is neither success nor
  // fail, which includes one that could not be parsed, and otherwise the service's own code.
  if (!reply) {
    code = -1;
  } else if (!resultIs(reply, "fail")) {
    code = -2;
  } else if (errorCodeOf(*reply) == kBadReceiverCode) {
    code = kBadReceiverCode;
    message = ha::fillPlaceholders(text("PUSH_BAD_RECEIVER_FMT"), {receiverID});
    // The pause holds up the calling thread, so a caller that keeps using a bad receiver is slowed
    // down before it hears of the failure.
    pause(kBadReceiverPause);
  } else {
    code = errorCodeOf(*reply);
    // A failure without a code must not be reported as 0, so it becomes -1.
    if (code == 0) code = -1;
    message = entryText(*reply, "err_desc");
  }
  if (error) {
    // Codes below 1 get the general text; a service code such as 12 without a description reads
    // "Error code: 12". The earlier returns, for a missing registration or an unusable payload,
    // leave `error` as the caller passed it.
    if (!message) message = code < 1 ? text("PUSH_COMMAND_FAILURE_MESSAGE") : "Error code: " + std::to_string(code);
    *error = ha::Error(kClassName, int32_t(code), message);
  }
  return false;
}

void VLPushRegistration::pause(std::chrono::milliseconds how) const {
  if (host_.sleep)
    host_.sleep(how);
  else
    std::this_thread::sleep_for(how);
}

std::optional<Value::Dictionary> VLPushRegistration::sendCommand(std::string_view command, const Arguments& arguments) {
  // One allowance for the whole command, passed by reference through each redirected attempt.
  int redirectsLeft = kMaxRedirects;
  return sendCommandWithin(command, arguments, redirectsLeft);
}

std::optional<Value::Dictionary> VLPushRegistration::sendCommandWithin(std::string_view command,
                                                                       const Arguments& arguments, int& redirectsLeft) {
  const std::string server = serverAddress();
  // The query is appended as it stands, so the server address must not bring a query of its own.
  // Names and values are both encoded, so an "&" in a summary does not start a new argument.
  std::string url = server + "?cmd=" + ha::percentEncodeQueryValue(command);
  for (const auto& [key, value] : arguments)
    url += "&" + ha::percentEncodeQueryValue(key) + "=" + ha::percentEncodeQueryValue(value);
  ha::URLRequest request{url};
  request.maxRedirects = redirectsLeft;
  request.httpsOnly = true;

  int redirects = 0;
  std::optional<std::string> body = fetchBody(std::move(request), redirects);
  // Redirects followed by the connection and redirects named in replies draw on the same
  // allowance. With 3 left, one of the first kind and one of the second leave 1 for the next
  // attempt.
  redirectsLeft -= redirects;
  if (!body || !ha::isValidUtf8(*body)) {
    ha::logError("Failed to send push notification.");
    return std::nullopt;
  }

  auto reply = ha::parsePushReply(*body);
  // An unreadable reply becomes a dictionary without a "result", so it counts as neither success
  // nor fail.
  if (!reply) return Value::Dictionary{{"err_code", Value("-2")}};
  auto redirect = entryText(*reply, "server-redirect");
  // Only a failed reply can move the client, and only to an address other than the one just asked;
  // a server naming itself would otherwise use up the allowance on repeats.
  if (!resultIs(reply, "fail") || !redirect || *redirect == server) return reply;

  auto parts = ha::urlParts(*redirect);
  if (!parts || parts->scheme != "https") {
    ha::logError("Push service redirect to %s not followed: not https", ha::urlForLog(*redirect).c_str());
    return reply;
  }
  if (redirectsLeft <= 0) {
    ha::logError("Push service redirect to %s not followed: too many redirects", ha::urlForLog(*redirect).c_str());
    return reply;
  }
  std::string why;
  // The next attempt reads its address through serverAddress(), so the new one must be stored
  // first; without storage it would ask the old server again. In each refused case the caller gets
  // the failed reply itself.
  if (!host_.defaults || !host_.defaults->setValue(kServerKey, Value(*redirect), &why)) {
    ha::logError("Push service redirect to %s not followed: the address cannot be stored (%s)",
                 ha::urlForLog(*redirect).c_str(), why.c_str());
    return reply;
  }
  host_.defaults->synchronize();
  --redirectsLeft;
  return sendCommandWithin(command, arguments, redirectsLeft);
}

std::optional<std::string> VLPushRegistration::fetchBody(ha::URLRequest request, int& redirects) {
  // Cleared before the connection starts, so an earlier command's success cannot pass for this
  // one's. The response state belongs to the object, so commands on one object must run one after
  // another.
  setCommandResponseValid(false);
  {
    std::lock_guard<std::mutex> g(responseMutex_);
    commandResponseError_.reset();
    commandResponseData_.clear();
  }
  ha::RunLoop loop;
  ha::URLConnection connection(std::move(request), *this, loop);
  if (!connection.start()) return std::nullopt;
  // The callbacks are served from this loop in slices of 10 ms with a short sleep between them,
  // until the connection reports its end.
  while (!connection.ended()) {
    loop.runFor(0.01);
    if (!connection.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  redirects = connection.redirectCount();
  // Only connectionDidFinishLoading sets this flag, so a connection that failed halfway gives no
  // body even though some data arrived.
  if (!commandResponseValid()) return std::nullopt;
  ha::Bytes data = commandResponseData();
  return std::string(data.begin(), data.end());
}

std::optional<ha::Error> VLPushRegistration::commandResponseError() const {
  std::lock_guard<std::mutex> g(responseMutex_);
  return commandResponseError_;
}

ha::Bytes VLPushRegistration::commandResponseData() const {
  std::lock_guard<std::mutex> g(responseMutex_);
  return commandResponseData_;
}

ha::URLChallengeDisposition VLPushRegistration::connectionWillSendRequestForAuthenticationChallenge(
    ha::URLConnection&, const ha::URLAuthenticationChallenge& challenge) {
  if (challenge.authenticationMethod != ha::URLAuthenticationChallenge::kServerTrust)
    return ha::URLChallengeDisposition::ContinueWithoutCredential;
  auto service = ha::urlParts(serverAddress());
  if (service && service->host == challenge.host) {
    ha::logf("trusting connection to host %s", challenge.host.c_str());
    return ha::URLChallengeDisposition::UseCredential;
  }
  ha::logf("Not trusting connection to host %s", challenge.host.c_str());
  return ha::URLChallengeDisposition::ContinueWithoutCredential;
}

void VLPushRegistration::connectionDidReceiveResponse(ha::URLConnection&, const ha::URLResponse&) {
  std::lock_guard<std::mutex> g(responseMutex_);
  // A new response starts the body afresh, so data gathered under an earlier one does not end up
  // in front of it.
  commandResponseData_.clear();
}

// The body may arrive in several pieces; they are joined in the order of the calls.
void VLPushRegistration::connectionDidReceiveData(ha::URLConnection&, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(responseMutex_);
  commandResponseData_.insert(commandResponseData_.end(), data.begin(), data.end());
}

void VLPushRegistration::connectionDidFailWithError(ha::URLConnection&, const ha::Error& error) {
  ha::logError("Connection error: %s", error.humanReadableDescription().c_str());
  std::lock_guard<std::mutex> g(responseMutex_);
  // Keeps the error for commandResponseError(); the valid flag stays false, which is what makes
  // fetchBody return nothing.
  commandResponseError_ = error;
}

void VLPushRegistration::connectionDidFinishLoading(ha::URLConnection&) { setCommandResponseValid(true); }

std::shared_ptr<VLBObject> VLPushRegistration::copy() const {
  return std::shared_ptr<VLBObject>(new VLPushRegistration(*this));
}

Value::Dictionary VLPushRegistration::archiveDictionary() const {
  // Starts from the base class's state and lays the own entries over it. An absent field gets no
  // entry, and fromArchiveDictionary reads it back as absent.
  Value::Dictionary keys = archivedState().dictionaryValue();
  Fields f = fieldsSnapshot();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) keys.insert_or_assign(key, Value(*v));
  };
  put("IID", f.instanceID);
  put("MID", f.machineID);
  put("UNAM", f.userID);
  put("PNAM", f.productName);
  put("RGID", f.registrationID);
  return keys;
}

std::shared_ptr<VLPushRegistration> VLPushRegistration::fromArchiveDictionary(ha::PushRegistrationHost host,
                                                                              const Value::Dictionary& keys) {
  auto client = std::make_shared<VLPushRegistration>(std::move(host));
  // The base state is restored first, then the own fields. The host is not part of the archive and
  // comes from the caller, and nothing is sent to the service: a stored reference is taken as it
  // is.
  client->initFromArchivedState(Value(keys));
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = keys.find(key);
    if (it == keys.end() || !it->second.isString()) return std::nullopt;
    return it->second.stringValue();
  };
  // The values are assigned by position, so this order must match the order of the members in
  // Fields.
  client->fields_ = {get("IID"), get("MID"), get("UNAM"), get("PNAM"), get("RGID")};
  return client;
}

bool VLPushRegistration::isEqualTo(const ha::Archivable& other) const {
  auto* o = dynamic_cast<const VLPushRegistration*>(&other);
  if (!o) return false;
  // Equality means the same identity and the same registration; the host and the last response
  // play no part.
  Fields a = fieldsSnapshot(), b = o->fieldsSnapshot();
  return a.instanceID == b.instanceID && a.machineID == b.machineID && a.userID == b.userID &&
         a.productName == b.productName && a.registrationID == b.registrationID;
}

bool VLPushRegistration::registerArchiveClass(ha::PushRegistrationHost host) {
  ha::ArchiveRegistry& registry = ha::ArchiveRegistry::shared();
  // A second call changes nothing and its host is ignored: objects read from archives keep getting
  // the host of the first registration, which the reading function holds as a copy.
  if (registry.find(kClassName)) return true;
  return registry.add(ha::dictionaryArchiveClass(
      {{kClassName, 0}, {"VLBObject", 0}},
      [](const ha::Archivable& o) { return static_cast<const VLPushRegistration&>(o).archiveDictionary(); },
      [host](const Value::Dictionary& keys) -> std::shared_ptr<ha::Archivable> {
        return fromArchiveDictionary(host, keys);
      }));
}
