/*
 * Updates a FreeDNS host in two requests: an account query, whose reply lists hosts with their
 * update addresses, and then the update, which the base class sends. Building the update request
 * runs the query and blocks on the loop; the callback leaves the address in updateURL_ and a
 * status in lastError. The request is built only when an address was found and its host is
 * allowed.
 */
#include "agent/ddns/ddns_freedns_updater.h"

#include <strings.h>

#include <algorithm>

#include "agent/ddns/fetch_and_wait.h"
#include "agent/ddns/url_text.h"
#include "base/console_log.h"
#include "base/general_cipher.h"
#include "base/utf8.h"

namespace ha {
namespace {

// Empty parts are kept so that field positions hold: "a||b" gives three parts, and an empty text
// gives one empty part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trimWhite(std::string_view s) {
  const char* white = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(white);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(white) - b + 1);
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

VLDDNSFreeDNSUpdater::VLDDNSFreeDNSUpdater(RunLoop& loop)
    : VLDDNSFreeDNSUpdater(loadDDNSProvider(kDDNSProviderFreeDNS), loop) {}

VLDDNSFreeDNSUpdater::VLDDNSFreeDNSUpdater(DDNSProvider provider, RunLoop& loop)
    : VLDDNSUpdater(std::move(provider), loop) {}

std::optional<URLRequest> VLDDNSFreeDNSUpdater::createUpdateRequestForHostName(const std::string& hostName,
                                                                               const std::string& ip,
                                                                               const std::string& userName,
                                                                               const std::string& password) {
  // The callback receives only the fetcher, so the host name it has to match is kept in a member.
  hostName_ = hostName;
  std::string sha = VLBGeneralCipher::hashString(userName + "|" + password, VLBGeneralCipher::kSchemeSHA1, 20,
                                                 /*rawOutput=*/false)
                        .value_or("");
  URLRequest query{"https://" + provider().serverName + "/api/?action=getdyndns&sha=" + sha, {}, kRequestTimeout};
  // Cleared before the fetch, so that an address from an earlier call cannot be used for this host
  // when the query fails.
  updateURL_.reset();
  setLastError(kDDNSNoUsableReply);
  urlQueryInProgress_ = true;
  // The callback clears the flag too; this covers a fetch that reports false.
  if (!fetchAndWait(loop(), std::move(query), [this](HTTPFetcher& f) { updateURLResponse(f); }))
    urlQueryInProgress_ = false;
  // The status set by the callback, or the one set before the fetch, stays as the reason.
  if (!updateURL_) return std::nullopt;
  if (!isAllowedUpdateURL(*updateURL_)) {
    logError("Dynamic DNS: the account names an update address at %s, which is not allowed; nothing sent",
             urlForLog(*updateURL_).c_str());
    setLastError(kDDNSReplyNotUnderstood);
    return std::nullopt;
  }
  // The address is joined with "&", which relies on the listed update address already having a
  // query part.
  URLRequest update{*updateURL_ + "&address=" + percentEncodeQueryValue(ip), {}, kRequestTimeout};
  update.setValue(provider().userAgent, "User-Agent");
  return update;
}

bool VLDDNSFreeDNSUpdater::isAllowedUpdateURL(const std::string& url) const {
  auto parts = urlParts(url);
  if (!parts || parts->scheme != "https") return false;
  const auto& hosts = provider().updateURLHosts;
  // Case is ignored. The lengths are compared first because strncasecmp stops after h.size()
  // characters and would otherwise let "a.example" match "a.example.net". An empty host list
  // allows nothing.
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
    return h.size() == parts->host.size() && strncasecmp(h.c_str(), parts->host.c_str(), h.size()) == 0;
  });
}

void VLDDNSFreeDNSUpdater::updateURLResponse(HTTPFetcher& fetcher) {
  const std::optional<Bytes>& data = fetcher.data();
  if (!data || data->empty()) {
    setLastError(fetcher.failureCode() == kURLErrorUserCancelledAuthentication ? kDDNSBadAuthorization
                                                                               : kDDNSNoUsableReply);
  } else {
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    std::optional<std::string_view> reply;
    // Bytes that are not UTF-8 leave the reply unset, which evaluateAccountList turns into
    // kDDNSNoUsableReply.
    if (isValidUtf8(text)) reply = text;
    setLastError(evaluateAccountList(reply, fetcher.failureCode(), hostName_, &updateURL_));
  }
  urlQueryInProgress_ = false;
}

int VLDDNSFreeDNSUpdater::evaluateAccountList(const std::optional<std::string_view>& text, int64_t failureCode,
                                              const std::string& hostName, std::optional<std::string>* updateURL) {
  if (!text || text->empty() || failureCode != 0) return kDDNSNoUsableReply;
  // An error reply is recognised before the text is read as a list; otherwise it would end as
  // kDDNSNoSuchHost.
  if (contains(*text, "ERROR"))
    return contains(*text, "Could not authenticate") ? kDDNSBadAuthorization : kDDNSReplyNotUnderstood;
  for (std::string_view line : split(*text, '\n')) {
    std::vector<std::string_view> fields = split(line, '|');
    if (fields.size() >= 3 && fields[0] == hostName) {
      *updateURL = std::string(trimWhite(fields[2]));
      return kDDNSUpdated;
    }
  }
  return kDDNSNoSuchHost;
}

int VLDDNSFreeDNSUpdater::evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) {
  if (!text || failureCode != 0 || text->empty()) return kDDNSNoUsableReply;
  if (contains(*text, "ERROR")) {
    // An unchanged address also arrives marked "ERROR", so it has to be picked out before the
    // general error result below.
    if (contains(*text, "has not changed")) return kDDNSNoChange;
    if (contains(*text, "Unable to locate this record")) return kDDNSBadAuthorization;
    return kDDNSReplyNotUnderstood;
  }
  return contains(*text, "Updated ") ? kDDNSUpdated : kDDNSReplyNotUnderstood;
}

}  // namespace ha
