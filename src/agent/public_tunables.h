#pragma once
// The public tunables: a small property list "ha_public.plist" in the shared support
// folder, seeded from the agent's resource "HalvoAgent.plist" and read once at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

class Bundle;

struct PublicTunables {
  std::optional<std::vector<std::string>> additionalVolumeBlacklist;  // "Vol_Blacklist"
  bool autoBounce = false;                                            // "Auto_Bounce"
  uint32_t optimalCopyBufferSize = 0;                                 // "Optimal_Copy_Buffer_Size"
  // Copies within one file system may use the kernel's copy; only a boolean NO turns it off.
  bool kernelCopy = true;                                             // "Kernel_Copy"
  bool largeCommWindow = true;                                        // "Large_Comm_Window"
  double ddnsNormalUpdateInterval = 120;                              // seconds, at least 30
  double ddnsErrorUpdateInterval = 600;                               // seconds, at least 30
  double ddnsInitialErrorRetryInterval = 60;                          // seconds, at least 1
  double networkStartupDelay = 60;                                    // seconds, at least 1
  // Connections that have not logged in: from one source, and in all (at least 1 each).
  uint32_t preLoginMaxPerSource = 10;                                 // "PreLogin_Max_Per_Source"
  uint32_t preLoginMaxTotal = 128;                                    // "PreLogin_Max_Total"
  // Seconds a connection may stay without logging in, keep-alives or not (at least 1).
  double preLoginLifetime = 30;                                       // "PreLogin_Lifetime"
  // The change journal of each volume keeps at most this many MiB (at least 1).
  uint32_t fsJournalMaxMegabytes = 64;                                // "FS_Journal_Max_MB"
  // MiB that decoded request payloads may take, all sessions together; 0: one eighth of the
  // machine's memory.
  uint32_t decodeBudgetMegabytes = 0;                                 // "Decode_Budget_MB"
  // MiB that the images of open resource forks may take, all sessions together; 0: one
  // eighth of the machine's memory.
  uint32_t resourceForkBudgetMegabytes = 0;                           // "Resource_Fork_Budget_MB"
  // Descriptors one session may hold open in its folder iterators, forks and file
  // descriptors; 0: a quarter of the agent's open-file limit.
  uint32_t sessionDescriptorLimit = 0;                                // "Session_Descriptor_Limit"
  // Entries the search of a volume for a moved file reads at most; 0: 200,000.
  uint32_t referenceSearchLimit = 0;                                  // "Reference_Search_Limit"
  // The change journal of a volume not mounted for this many days is removed (at least 1).
  uint32_t fsJournalKeepDays = 30;                                    // "FS_Journal_Keep_Days"

  // The fields from a tunables dictionary; missing keys and values of another type keep
  // the defaults above.
  static PublicTunables fromDictionary(const Value::Dictionary& d);
};

inline constexpr const char* kPublicTunablesFileName = "ha_public.plist";
inline constexpr const char* kTunablesResourceName = "HalvoAgent.plist";
inline constexpr const char* kLegacyDefaultUserPathTunable = "Default_User_Path";

// The shared support folder: the bundle's "SYSTEM_APP_SUPPORT_PATH" (tilde-expanded) under
// the system root, or SystemPath::SupportDir when the bundle has no such text.
std::string sharedSupportFolder(Bundle& bundle);

// Brings the public file up to date with the shipped resource: when the resource is newer,
// the two are merged (the public file's values win) into a temporary file that replaces
// the public file by rename, so the user's tunables are never lost on the way; a missing
// public file is seeded with the resource. The file is left 0644: the settings
// application reads it. False when the public file could not be written.
bool mergePublicTunables(const std::string& resourcePath, const std::string& publicPath);

// The merge, then the tunables read from the public file (defaults when it is unreadable).
PublicTunables initPublicPlist(const std::string& resourcePath, const std::string& publicPath);

}  // namespace ha
