#pragma once
// FreeDNS: the account's host list is queried first (by a hash of the account), and the
// update address it names for the host is then fetched with the WAN address appended.
#include <vector>

#include "agent/ddns/ddns_updater.h"

namespace ha {

class VLDDNSFreeDNSUpdater : public VLDDNSUpdater {
 public:
  // The "FreeDNS" entry of the default provider table.
  explicit VLDDNSFreeDNSUpdater(RunLoop& loop = RunLoop::main());
  VLDDNSFreeDNSUpdater(DDNSProvider provider, RunLoop& loop = RunLoop::main());

  // Runs the account query (blocking, like the update). The update address is used only
  // when it is https on a host of the table's UpdateURLHosts; otherwise nothing is sent
  // and the status is 50.
  std::optional<URLRequest> createUpdateRequestForHostName(const std::string& hostName, const std::string& ip,
                                                           const std::string& userName,
                                                           const std::string& password) override;
  int evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) override;
  // The fetch callback of the account query.
  void updateURLResponse(HTTPFetcher& fetcher);
  // The status of an account-list reply (text, nothing when not UTF-8, and the fetch's
  // failure code), and in *updateURL the host's update address when the status is 0.
  static int evaluateAccountList(const std::optional<std::string_view>& text, int64_t failureCode,
                                 const std::string& hostName, std::optional<std::string>* updateURL);

  const std::optional<std::string>& updateURL() const { return updateURL_; }
  const std::string& hostName() const { return hostName_; }
  bool urlQueryInProgress() const { return urlQueryInProgress_; }

 private:
  bool isAllowedUpdateURL(const std::string& url) const;

  std::optional<std::string> updateURL_;
  std::string hostName_;
  bool urlQueryInProgress_ = false;
};

}  // namespace ha
