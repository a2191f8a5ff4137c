/*
 * Serves No-IP through the shared dyndns2 request, with a shorter list of reply words than DynDNS
 * has. The base class calls the overrides in turn, first to build the request and then to turn the
 * reply into a status.
 */
#include "agent/ddns/ddns_noip_updater.h"

namespace ha {

VLDDNSNoIPUpdater::VLDDNSNoIPUpdater(RunLoop& loop) : VLDDNSNoIPUpdater(loadDDNSProvider(kDDNSProviderNoIP), loop) {}

VLDDNSNoIPUpdater::VLDDNSNoIPUpdater(DDNSProvider provider, RunLoop& loop) : VLDDNSUpdater(std::move(provider), loop) {}

std::optional<URLRequest> VLDDNSNoIPUpdater::createUpdateRequestForHostName(const std::string& hostName,
                                                                            const std::string& ip,
                                                                            const std::string& userName,
                                                                            const std::string& password) {
  return dyndns2Request(hostName, ip, userName, password);
}

int VLDDNSNoIPUpdater::evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) {
  // receiveResponse handles a cancelled authentication itself only when the body is empty. With a
  // body the code arrives here, so it is tested again to give kDDNSBadAuthorization.
  if (!text || text->empty() || failureCode != 0)
    return failureCode == kURLErrorUserCancelledAuthentication ? kDDNSBadAuthorization : kDDNSNoUsableReply;
  // Words outside this list, such as "numhost", end as kDDNSReplyNotUnderstood.
  return statusOfFirstWord(*text,
                           {{"good", kDDNSUpdated},
                            {"nochg", kDDNSNoChange},
                            {"badauth", kDDNSBadAuthorization},
                            {"nohost", kDDNSNoSuchHost},
                            {"abuse", kDDNSAbuse},
                            {"badagent", kDDNSClientRefused},
                            {"911", kDDNSProviderDown},
                            {"!donator", kDDNSPaidAccountNeeded}},
                           kDDNSReplyNotUnderstood);
}

}  // namespace ha
