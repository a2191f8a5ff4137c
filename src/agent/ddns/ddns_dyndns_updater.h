#pragma once
// The dyndns2 protocol at DynDNS.
#include "agent/ddns/ddns_updater.h"

namespace ha {

class VLDDNSDynDNSUpdater : public VLDDNSUpdater {
 public:
  // The "DynDNS" entry of the default provider table.
  explicit VLDDNSDynDNSUpdater(RunLoop& loop = RunLoop::main());
  VLDDNSDynDNSUpdater(DDNSProvider provider, RunLoop& loop = RunLoop::main());

  std::optional<URLRequest> createUpdateRequestForHostName(const std::string& hostName, const std::string& ip,
                                                           const std::string& userName,
                                                           const std::string& password) override;
  int evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) override;
};

}  // namespace ha
