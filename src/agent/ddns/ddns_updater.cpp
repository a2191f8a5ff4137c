/*
 * Carries one dynamic-DNS update from the address check to a status. sendUpdateForHostName gets
 * the WAN address, looks the host up, has the subclass build a request, and sends it when the
 * addresses differ or the caller forces it. receiveResponse hands the reply text to the subclass
 * for evaluation. The steps share their outcome through lastError, so the order in which they set
 * it matters.
 */
#include "agent/ddns/ddns_updater.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "agent/ddns/fetch_and_wait.h"
#include "agent/ddns/url_text.h"
#include "base/general_cipher.h"
#include "base/utf8.h"

namespace ha {

std::optional<std::string> systemHostLookup(const std::string& hostName) {
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (hostName.empty() || getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::optional<std::string> out;
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
  freeaddrinfo(found);
  return out;
}

int statusOfFirstWord(std::string_view text, std::initializer_list<DDNSReplyWord> words, int none) {
  // The order of the list decides, not the place in the text: with "good" listed before "nochg",
  // the text "nochg good" gives the status of "good".
  for (const DDNSReplyWord& w : words)
    if (text.find(w.word) != std::string_view::npos) return w.status;
  return none;
}

// provider_ is declared before ipChecker_ and so is initialised first. The checker must read the
// member, since the parameter has been moved from by then.
VLDDNSUpdater::VLDDNSUpdater(DDNSProvider provider, RunLoop& loop)
    : provider_(std::move(provider)),
      loop_(loop),
      ipChecker_(provider_.addressCheckScheme, provider_.addressCheckHost, provider_.addressCheckPath, loop),
      hostLookup_(systemHostLookup) {}

// This is a plain range test, so a new status numbered within it becomes fatal.
bool VLDDNSUpdater::isFatalError(int status) { return status >= kDDNSBadAuthorization && status <= kDDNSClientRefused; }

std::optional<URLRequest> VLDDNSUpdater::createUpdateRequestForHostName(const std::string&, const std::string&,
                                                                        const std::string&, const std::string&) {
  return std::nullopt;
}

int VLDDNSUpdater::evaluateResponse(const std::optional<std::string>&, int64_t) { return kDDNSUpdated; }

int VLDDNSUpdater::sendUpdateForHostName(const std::string& hostName, const std::string& userName,
                                         const std::string& password, bool force) {
  // Every path below sets its own status; this one stands when none does, so that nothing
  // sent is never reported as an update.
  setLastError(kDDNSNoUsableReply);
  std::optional<std::string> wanIP = ipChecker_.wanIPAddress();
  std::optional<std::string> resolved = hostLookup_ ? hostLookup_(hostName) : std::nullopt;
  if (!wanIP) {
    setLastError(kDDNSNoWANAddress);
    return lastError();
  }
  // Built before the addresses are compared, so the FreeDNS account query runs even when the
  // address proves unchanged; kDDNSNoChange then replaces the status it left.
  std::optional<URLRequest> request = createUpdateRequestForHostName(hostName, *wanIP, userName, password);
  std::optional<std::string> current = resolved ? resolved : cachedIPAddress_;
  if (current == wanIP && !force) {
    setLastError(kDDNSNoChange);
    return lastError();
  }
  if (request) {
    request->timeoutInterval = kRequestTimeout;
    // Set again because the builder may have changed it: a successful FreeDNS account query leaves
    // kDDNSUpdated, which would pass for a finished update if this fetch failed without a
    // callback.
    setLastError(kDDNSNoUsableReply);
    fetchingInProgress_ = true;
    if (!fetchAndWait(loop_, std::move(*request), [this](HTTPFetcher& f) { receiveResponse(f); }))
      fetchingInProgress_ = false;
  }
  // A kDDNSNoChange reply leaves the cached address as it was.
  if (lastError() == kDDNSUpdated) cachedIPAddress_ = wanIP;
  return lastError();
}

void VLDDNSUpdater::receiveResponse(HTTPFetcher& fetcher) {
  const std::optional<Bytes>& data = fetcher.data();
  if (data && !data->empty()) {
    std::string text(data->begin(), data->end());
    std::optional<std::string> reply;
    if (isValidUtf8(text)) reply = std::move(text);
    // A body is evaluated even when the fetch failed, so the subclass has to weigh the failure
    // code itself.
    setLastError(evaluateResponse(reply, fetcher.failureCode()));
  } else {
    setLastError(fetcher.failureCode() == kURLErrorUserCancelledAuthentication ? kDDNSBadAuthorization
                                                                               : kDDNSNoUsableReply);
  }
  fetchingInProgress_ = false;
}

URLRequest VLDDNSUpdater::dyndns2Request(const std::string& hostName, const std::string& ip,
                                         const std::string& userName, const std::string& password) const {
  URLRequest request;
  request.url = "https://" + provider_.serverName + provider_.serverPath +
                "?hostname=" + percentEncodeQueryValue(hostName) + "&myip=" + percentEncodeQueryValue(ip);
  request.timeoutInterval = kRequestTimeout;
  // Basic authorization ends the user name at the first colon, so the name must not hold one; the
  // password may.
  std::string account = userName + ":" + password;
  request.setValue("Basic " + VLBGeneralCipher::base64StringForData(
                                  {reinterpret_cast<const uint8_t*>(account.data()), account.size()}),
                   "Authorization");
  request.setValue(provider_.userAgent, "User-Agent");
  return request;
}

}  // namespace ha
