/*
 * Serves DynDNS by joining the shared dyndns2 request to a list of reply words. The base class
 * drives both overrides: it asks for the request, sends it, and passes the reply text back here to
 * become a status. The class adds no state of its own.
 */
#include "agent/ddns/ddns_dyndns_updater.h"

namespace ha {

VLDDNSDynDNSUpdater::VLDDNSDynDNSUpdater(RunLoop& loop)
    : VLDDNSDynDNSUpdater(loadDDNSProvider(kDDNSProviderDynDNS), loop) {}

VLDDNSDynDNSUpdater::VLDDNSDynDNSUpdater(DDNSProvider provider, RunLoop& loop)
    : VLDDNSUpdater(std::move(provider), loop) {}

std::optional<URLRequest> VLDDNSDynDNSUpdater::createUpdateRequestForHostName(const std::string& hostName,
                                                                              const std::string& ip,
                                                                              const std::string& userName,
                                                                              const std::string& password) {
  return dyndns2Request(hostName, ip, userName, password);
}

int VLDDNSDynDNSUpdater::evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) {
  // A failure code outranks the text, so a body that came with an error is not searched for words.
  if (!text || failureCode != 0 || text->empty()) return kDDNSNoUsableReply;
  return statusOfFirstWord(*text,
                           {{"good", kDDNSUpdated},
                            {"nochg", kDDNSNoChange},
                            {"badauth", kDDNSBadAuthorization},
                            {"notfqdn", kDDNSNotFullyQualified},
                            {"nohost", kDDNSNoSuchHost},
                            {"abuse", kDDNSAbuse},
                            {"badagent", kDDNSClientRefused},
                            {"dnserr", kDDNSProviderDNSError},
                            {"911", kDDNSProviderDown},
                            {"numhost", kDDNSTooManyHosts},
                            {"!donator", kDDNSPaidAccountNeeded}},
                           kDDNSReplyNotUnderstood);
}

}  // namespace ha
