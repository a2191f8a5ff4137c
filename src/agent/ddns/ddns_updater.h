#pragma once
// Dynamic-DNS updaters. An updater learns the WAN address, compares it with what the host
// name resolves to, and when they differ (or when forced) sends its provider's update and
// turns the reply into a status. The call blocks while it turns the caller's run loop, so
// the loop's timers and callbacks keep running; guard against re-entry there.
#include <functional>
#include <optional>
#include <string>

#include "agent/ddns/ddns_ip_checker.h"
#include "agent/ddns/ddns_provider_table.h"
#include "agent/ddns/http_fetcher.h"
#include "agent/ddns/vl_ddns.h"

namespace ha {

// Update statuses (lastError and the result of sendUpdateForHostName).
enum DDNSStatus : int {
  kDDNSUpdated = 0,
  kDDNSNoChange = 40,
  kDDNSBadAuthorization = 41,
  kDDNSPaidAccountNeeded = 42,
  kDDNSNotFullyQualified = 43,
  kDDNSNoSuchHost = 44,
  kDDNSTooManyHosts = 45,
  kDDNSAbuse = 46,
  kDDNSClientRefused = 47,
  kDDNSProviderDNSError = 48,
  kDDNSProviderDown = 49,
  kDDNSReplyNotUnderstood = 50,
  kDDNSNoWANAddress = 51,
  kDDNSNoUsableReply = 60,
};

// The operations each provider supplies.
class VLDDNSUpdaterProtocol {
 public:
  virtual ~VLDDNSUpdaterProtocol() = default;
  // Nothing means nothing is sent; the status then is whatever the builder left.
  virtual std::optional<URLRequest> createUpdateRequestForHostName(const std::string& hostName, const std::string& ip,
                                                                   const std::string& userName,
                                                                   const std::string& password) = 0;
  // The reply text (nothing when the bytes were not UTF-8) and the fetch's failure code.
  virtual int evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) = 0;
};

class VLDDNSUpdater : public VLDDNS, public VLDDNSUpdaterProtocol {
 public:
  static constexpr double kRequestTimeout = 20;
  // A host name's first IPv4 address in dotted form, or nothing.
  using HostLookup = std::function<std::optional<std::string>(const std::string& hostName)>;

  VLDDNSUpdater(DDNSProvider provider, RunLoop& loop = RunLoop::main());

  [[nodiscard]] int sendUpdateForHostName(const std::string& hostName, const std::string& userName,
                                          const std::string& password, bool force);

  std::optional<URLRequest> createUpdateRequestForHostName(const std::string& hostName, const std::string& ip,
                                                           const std::string& userName,
                                                           const std::string& password) override;
  int evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) override;
  // The fetch callback of the update request.
  void receiveResponse(HTTPFetcher& fetcher);

  // The statuses after which retrying cannot help (41 to 47).
  static bool isFatalError(int status);

  const std::string& providerID() const { return provider_.providerID; }
  const std::string& ddnsServerName() const { return provider_.serverName; }
  const std::optional<std::string>& cachedIPAddress() const { return cachedIPAddress_; }
  VLDDNSIPChecker& ipChecker() { return ipChecker_; }
  bool fetchingInProgress() const { return fetchingInProgress_; }
  // The system resolver by default; the settings application and tests may replace it.
  void setHostLookup(HostLookup lookup) { hostLookup_ = std::move(lookup); }

 protected:
  const DDNSProvider& provider() const { return provider_; }
  RunLoop& loop() { return loop_; }
  // The dyndns2 request both DynDNS and No-IP speak: host and address as query values,
  // Basic authorization, our user agent.
  URLRequest dyndns2Request(const std::string& hostName, const std::string& ip, const std::string& userName,
                            const std::string& password) const;

 private:
  DDNSProvider provider_;
  RunLoop& loop_;
  VLDDNSIPChecker ipChecker_;
  std::optional<std::string> cachedIPAddress_;
  bool fetchingInProgress_ = false;
  HostLookup hostLookup_;
};

// The system resolver's first IPv4 address of a host name.
std::optional<std::string> systemHostLookup(const std::string& hostName);
// The status of the first word of `words` found anywhere in `text`; `none` when none is.
struct DDNSReplyWord {
  const char* word;
  int status;
};
int statusOfFirstWord(std::string_view text, std::initializer_list<DDNSReplyWord> words, int none);

}  // namespace ha
