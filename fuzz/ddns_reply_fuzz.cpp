// Replies of address-check services and dynamic-DNS providers: every reader of that text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ddns/ddns_dyndns_updater.h"
#include "agent/ddns/ddns_freedns_updater.h"
#include "agent/ddns/ddns_noip_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for later ones. The loop is declared before the updaters
  // that take it, so it is also destroyed after them.
  static ha::RunLoop loop;
  static ha::VLDDNSDynDNSUpdater dyn(ha::DDNSProvider{}, loop);
  static ha::VLDDNSNoIPUpdater noip(ha::DDNSProvider{}, loop);
  static ha::VLDDNSFreeDNSUpdater freedns(ha::DDNSProvider{}, loop);
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ha::VLDDNSIPChecker::addressInReply(text);
  (void)dyn.evaluateResponse(text, 0);
  (void)noip.evaluateResponse(text, 0);
  (void)freedns.evaluateResponse(text, 0);
  std::optional<std::string> url;
  int status = ha::VLDDNSFreeDNSUpdater::evaluateAccountList(text, 0, "home.example.net", &url);
  // Status and URL must agree both ways: kDDNSUpdated without a URL traps, and so does a URL set
  // beside another status.
  if ((status == ha::kDDNSUpdated) != url.has_value()) __builtin_trap();
  return 0;
}
