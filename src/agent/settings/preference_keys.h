#pragma once
// Key names of the settings application's preference domain (kPrefPaneDomain), shared by
// the agent, which reads them, and the settings application and the monitor, which write
// them through the helper tool.

namespace ha {

// Keys of the domain, spelled as the settings application writes them.
namespace prefkey {
inline constexpr const char* kAgentID = "prefAgentIDkey";
inline constexpr const char* kAgentName = "prefAgentNamekey";
inline constexpr const char* kPortType = "prefPortTypekey";
inline constexpr const char* kPort = "prefPortkey";
inline constexpr const char* kClientTimeout = "prefClientTimeoutkey";
inline constexpr const char* kRecentConnectionsLimit = "prefRecentConnectionsLimitkey";
inline constexpr const char* kRecentErrorsLimit = "prefRecentErrorsLimitkey";
inline constexpr const char* kRequireSecureConnections = "prefRequireSecureConnectionskey";
inline constexpr const char* kBackwardsCompatibleSecurity = "prefBackwardsCompatibleSecuritykey";
inline constexpr const char* kEncryptionStrength = "prefEncryptionStrengthkey";
inline constexpr const char* kUseVolumeWhitelist = "prefUseVolumeWhitelistkey";
inline constexpr const char* kVolumeWhitelist = "prefVolumeWhitelistKey";
inline constexpr const char* kUseDirectoryServices = "prefUseDirectoryServiceskey";
inline constexpr const char* kLimitToDomains = "prefLimitToDomainskey";
inline constexpr const char* kDirectoryServicesDomains = "prefDirectoryServicesDomainsKey";
inline constexpr const char* kConfigureRouter = "prefConfigureRouterkey";
inline constexpr const char* kUseDynamicDNS = "prefUseDynamicDNSkey";
inline constexpr const char* kDynamicDNSService = "prefDynamicDNSServicekey";
inline constexpr const char* kDynamicDNSStatistics = "prefDynamicDNSStatisticskey";
inline constexpr const char* kDynamicDNSHostName = "prefDynamicDNSHostNamekey";
inline constexpr const char* kWANPort = "prefWANPortkey";
inline constexpr const char* kPortMapping = "prefPortMappingkey";
// Written by the agent only: the external port it stored under kWANPort after the router
// chose it. kWANPort holding this same number was learned, not fixed by the user.
inline constexpr const char* kLearnedWANPort = "prefLearnedWANPortkey";
inline constexpr const char* kUseDefaultUserPath = "prefUseDefaultUserPathkey";
inline constexpr const char* kDefaultUserPath = "prefDefaultUserPathkey";
inline constexpr const char* kLastCrashReportedDate = "prefLastCrashReportedDatekey";
inline constexpr const char* kStatistics = "prefStatisticskey";
// Written by the settings application only.
inline constexpr const char* kIgnoredUpdateVersion = "prefIgnoredUpdateVersionkey";
inline constexpr const char* kCustomDownloadFolder = "prefCustomDownloadFolderKey";
inline constexpr const char* kUpdateLastCheckedDate = "prefUpdateLastCheckedDatekey";
inline constexpr const char* kAgentStatus = "prefAgentStatuskey";
// Decoys beside the two enciphered accounts: random bytes that nothing reads back.
inline constexpr const char* kUserNameDecoy = "prefUserNamekey";
inline constexpr const char* kPasswordDecoy = "prefPasswordkey";
inline constexpr const char* kDynamicDNSUserNameDecoy = "prefDynamicDNSUserNamekey";
inline constexpr const char* kDynamicDNSPasswordDecoy = "prefDynamicDNSPasswordkey";
}  // namespace prefkey

// The folder holding the users' home folders on this system, used when no other default
// user folder is set. A stored or legacy path (such as "/Users" of the client's system) is
// still read as it is.
inline constexpr const char* kStandardUserPath = "/home";

}  // namespace ha
