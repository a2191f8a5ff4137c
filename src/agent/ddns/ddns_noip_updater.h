#pragma once
// The dyndns2 protocol at No-IP, with its own reply words.
#include "agent/ddns/ddns_updater.h"

namespace ha {

class VLDDNSNoIPUpdater : public VLDDNSUpdater {
 public:
  // The "NoIP" entry of the default provider table.
  explicit VLDDNSNoIPUpdater(RunLoop& loop = RunLoop::main());
  VLDDNSNoIPUpdater(DDNSProvider provider, RunLoop& loop = RunLoop::main());

  std::optional<URLRequest> createUpdateRequestForHostName(const std::string& hostName, const std::string& ip,
                                                           const std::string& userName,
                                                           const std::string& password) override;
  int evaluateResponse(const std::optional<std::string>& text, int64_t failureCode) override;
};

}  // namespace ha
