#pragma once
// The provider table (a property list among the resources): for each dynamic-DNS service
// its update host and path, its address-check service, the user agent we announce and our
// identifier for it. Hosts live there, not in code, so that a service moving needs no build
// and tests can point every host at a local server.
//
//   <dict>
//     <key>DynDNS</key>
//     <dict>
//       <key>ProviderID</key>          <string>…</string>
//       <key>ServerName</key>          <string>host[:port]</string>
//       <key>ServerPath</key>          <string>/nic/update</string>
//       <key>UserAgent</key>           <string>…</string>
//       <key>AddressCheckScheme</key>  <string>https</string>
//       <key>AddressCheckHost</key>    <string>host[:port]</string>
//       <key>AddressCheckPath</key>    <string>/</string>
//       <key>UpdateURLHosts</key>      <array>…</array>   (FreeDNS: hosts its update addresses may name)
//     </dict>
//     …
//   </dict>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

struct DDNSProvider {
  std::string providerID;
  std::string serverName;
  std::string serverPath;
  std::string userAgent;
  std::string addressCheckScheme;
  std::string addressCheckHost;
  std::string addressCheckPath;
  std::vector<std::string> updateURLHosts;
};

inline constexpr std::string_view kDDNSProviderDynDNS = "DynDNS";
inline constexpr std::string_view kDDNSProviderNoIP = "NoIP";
inline constexpr std::string_view kDDNSProviderFreeDNS = "FreeDNS";

// ResourcesDir/ddns_providers.plist.
std::string defaultDDNSProviderTablePath();
// The named entry of the table at `tablePath`. When the table or the entry is missing or
// malformed, an error is logged and the answer is an entry with empty fields, whose
// requests fail.
DDNSProvider loadDDNSProvider(std::string_view name, const std::string& tablePath = defaultDDNSProviderTablePath());

}  // namespace ha
