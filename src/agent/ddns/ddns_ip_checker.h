#pragma once
// Learns the router's public (WAN) IPv4 address from a plain-text address-check service.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ddns/http_fetcher.h"
#include "agent/ddns/vl_ddns.h"
#include "platform/run_loop.h"

namespace ha {

class VLDDNSIPChecker : public VLDDNS {
 public:
  static constexpr double kTimeout = 20;

  // The service at scheme://serverName serverURL ("/" for every provider we know).
  VLDDNSIPChecker(std::string scheme, std::string serverName, std::string serverURL, RunLoop& loop = RunLoop::main());

  // Blocks while the check runs, turning the loop. The address of this check only: the
  // previous one is forgotten first, so a failed check answers nothing.
  std::optional<std::string> wanIPAddress();
  // The fetch callback of wanIPAddress.
  void receiveResponse(HTTPFetcher& fetcher);

  // The first dotted quad of the text, read from its first decimal digit: four numbers of
  // 0 to 255 separated by single dots. Nothing when the digits there do not form one.
  static std::optional<std::string> addressInReply(std::string_view text);

  std::optional<std::string> ipAddress() const;
  void setIpAddress(std::optional<std::string> address);
  std::string ipServerName() const;
  bool fetchingInProgress() const { return fetchingInProgress_; }

 private:
  RunLoop& loop_;
  mutable std::mutex mutex_;  // guards the strings below
  std::string scheme_;
  std::string ipServerName_;
  std::string ipServerURL_;
  std::optional<std::string> ipAddress_;
  bool fetchingInProgress_ = false;
};

}  // namespace ha
