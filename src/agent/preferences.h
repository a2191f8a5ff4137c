#pragma once
// The agent's settings: the keys it reads from the settings application's preference
// domain, each with its default and its bounds, and the few it writes itself. Values are
// read afresh on every call (the domain re-reads its file when another process changed
// it), so most changes reach the next session without a restart.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/settings/preference_keys.h"
#include "base/value.h"

namespace ha {

class PreferenceDomain;

class Preferences {
 public:
  // `publicTunablesPath`: "ha_public.plist" in the shared support folder, read by the
  // legacy migration. `makeGUID`: the maker of a new agent identifier (tests give their
  // own; by default VLBMachineSpecific::generateGUID).
  Preferences(PreferenceDomain& domain, std::string publicTunablesPath, std::function<std::string()> makeGUID = {});

  PreferenceDomain& domain() { return domain_; }

  // The stored identifier; on first use a new one, stored at once.
  std::string preferenceAgentID();
  // The stored name, else "HalvoAgent@<computer name>", else "HalvoAgent@<first IPv4
  // address other than 127.0.0.1>", else "127.0.0.1".
  std::string preferenceAgentName(const std::optional<std::string>& computerName,
                                  const std::vector<std::string>& hostAddresses);

  // 0 = the system chooses the port. Missing: 1 when a non-zero port is stored, else 0.
  uint16_t preferencePortType();
  // 0 when the type is 0; else the stored port's low 16 bits (0 when missing).
  uint16_t preferencePort();
  float preferenceClientTimeout();               // 180; 30 ... 9999 seconds
  uint16_t preferenceRecentConnectionsLimit();   // 10; at least 5
  uint16_t preferenceRecentErrorsLimit();        // 10; at least 5
  bool preferenceRequireSecureConnections();     // NO
  bool preferenceBackwardsCompatibleSecurity();  // YES; a number, its low 8 bits
  uint16_t preferenceEncryptionStrength();       // 1024; at least 512
  bool preferenceUseVolumeWhitelist();           // NO
  Value::Array preferenceVolumeWhitelist();      // entries are dictionaries with "volumePath"
  bool preferenceUseDirectoryServices();         // NO
  bool preferenceLimitToDomains();               // NO
  Value::Array preferenceDirectoryServicesDomains();
  bool preferenceConfigureRouter();        // NO
  bool preferenceUseDynamicDNS();          // NO
  uint16_t preferenceDynamicDNSService();  // 0; negative counts as 0
  std::optional<std::string> preferenceDynamicDNSHostName();
  uint16_t preferenceWANPort();  // 0
  std::optional<Value::Dictionary> preferencePortMapping();
  uint16_t preferenceLearnedWANPort();  // 0
  // Stored value; when missing, the legacy "Default_User_Path" tunable is migrated once.
  bool preferenceUseDefaultUserPath();
  std::string preferenceDefaultUserPath();

  // Raw enciphered accounts: the dynamic-DNS one, and the agent's own, which is read
  // without looking at the file again (as is the last reported crash date).
  std::optional<Bytes> preferenceDynamicDNSStatistics();
  std::optional<Bytes> preferenceStatistics();
  std::optional<double> lastCrashReportedDate();  // seconds since 2001-01-01 UTC

  // Writers: each is stored at once. False when the domain cannot be written.
  bool setPreferenceWANPort(uint16_t port);
  bool setPreferencePortMapping(const Value::Dictionary& mapping);
  bool setPreferenceLearnedWANPort(uint16_t port);
  bool setPreferenceUseDefaultUserPath(bool use);
  bool setPreferenceDefaultUserPath(const std::string& path);
  bool setLastCrashReportedDate(double secondsSince2001);

 private:
  // The legacy folder when it should be migrated: a "Default_User_Path" in the public
  // tunables other than the standard one that names an existing folder.
  std::optional<std::string> migrateLegacyDefaultUserPath();
  std::optional<int32_t> int32Value(const char* key);
  std::optional<Value> cachedOrFirstRead(const char* key);

  PreferenceDomain& domain_;
  std::string publicTunablesPath_;
  std::function<std::string()> makeGUID_;
};

}  // namespace ha
