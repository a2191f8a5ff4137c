/*
 * Builds the agent's tunables from a shipped property list and a public copy that keeps the user's
 * changes. At start-up the shipped file is merged into the public one if it is newer, then the
 * public file is read back and its entries become a struct of bounded values. A failed merge does
 * not stop this: whatever public file is there gets used, and without a readable one the defaults
 * apply. Finding the shared support folder is a separate step that touches neither file.
 */
#include "agent/public_tunables.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/console_log.h"
#include "base/plist.h"
#include "platform/bundle.h"
#include "platform/file_utilities.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

constexpr size_t kMaxTunablesBytes = size_t(1) << 20;

std::optional<Value::Dictionary> readTunables(const std::string& path) {
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxTunablesBytes;
  std::string why;
  auto v = readPropertyListFile(path, &why, nullptr, limits);
  if (!v || !v->isDictionary()) {
    // A missing file is an ordinary case and stays quiet; only one that exists but cannot be used
    // is logged.
    if (::access(path.c_str(), F_OK) == 0) logError("Tunables: cannot read %s: %s", path.c_str(), why.c_str());
    return std::nullopt;
  }
  return std::move(v->dictionaryValue());
}

// An unsigned count of seconds (or bytes): negative numbers count as 0, values beyond
// 32 bits as the largest one; nothing when the value is not a number.
std::optional<uint32_t> unsigned32(const Value::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isNumber()) return std::nullopt;
  const Value& v = it->second;
  // Compared as 64-bit integers, so a huge count is capped before the cast instead of wrapping.
  if (v.isUnsigned()) return uint32_t(std::min<uint64_t>(v.unsignedLongLongValue(), UINT32_MAX));
  double x = v.doubleValue();
  // Written as a negation so that NaN also ends up as 0; converting NaN to an integer is
  // undefined.
  if (!(x > 0)) return 0;
  // Fractions are dropped and large values capped: 2.7 gives 2, and 5000000000 gives 4294967295.
  return uint32_t(std::min<double>(x, UINT32_MAX));
}

std::optional<bool> boolean(const Value::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isNumber()) return std::nullopt;
  return it->second.boolValue();
}

// The minimum applies to stored values only: with a fallback of 120 and a minimum of 30, a stored
// 0 gives 30 and a missing value 120.
double atLeast(std::optional<uint32_t> v, double fallback, double minimum) {
  return v ? std::max<double>(*v, minimum) : fallback;
}

std::string homeFolder() {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. An
  // entry too long for the buffer also ends in "/".
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return "/";
  return found->pw_dir;
}

}  // namespace

PublicTunables PublicTunables::fromDictionary(const Value::Dictionary& d) {
  PublicTunables t;
  if (auto it = d.find("Vol_Blacklist"); it != d.end() && it->second.isArray()) {
    std::vector<std::string> paths;
    for (const Value& e : it->second.arrayValue())
      if (e.isString()) paths.push_back(e.stringValue());
    // An array without strings still replaces the member, with an empty list; entries of other
    // types are skipped.
    t.additionalVolumeBlacklist = std::move(paths);
  }
  t.autoBounce = boolean(d, "Auto_Bounce").value_or(false);
  t.optimalCopyBufferSize = unsigned32(d, "Optimal_Copy_Buffer_Size").value_or(0);
  // Stricter than boolean(): a value that is not a real boolean leaves the struct's initial
  // setting in place.
  if (auto it = d.find("Kernel_Copy"); it != d.end() && it->second.isBoolean()) t.kernelCopy = it->second.boolValue();
  t.largeCommWindow = boolean(d, "Large_Comm_Window").value_or(true);
  t.ddnsNormalUpdateInterval = atLeast(unsigned32(d, "DDNS_Normal_Update_Interval"), 120, 30);
  t.ddnsErrorUpdateInterval = atLeast(unsigned32(d, "DDNS_Error_Update_Interval"), 600, 30);
  t.ddnsInitialErrorRetryInterval = atLeast(unsigned32(d, "DDNS_Initial_Error_Retry_Interval"), 60, 1);
  t.networkStartupDelay = atLeast(unsigned32(d, "Network_Startup_Delay"), 60, 1);
  // The struct's initial value serves as the fallback here and in the similar lines below. The
  // trip through double loses nothing, since a double holds every 32-bit integer exactly.
  t.preLoginMaxPerSource = uint32_t(atLeast(unsigned32(d, "PreLogin_Max_Per_Source"), t.preLoginMaxPerSource, 1));
  t.preLoginMaxTotal = uint32_t(atLeast(unsigned32(d, "PreLogin_Max_Total"), t.preLoginMaxTotal, 1));
  t.preLoginLifetime = atLeast(unsigned32(d, "PreLogin_Lifetime"), t.preLoginLifetime, 1);
  t.fsJournalMaxMegabytes = uint32_t(atLeast(unsigned32(d, "FS_Journal_Max_MB"), t.fsJournalMaxMegabytes, 1));
  // For this and the other plain limits, a missing entry and a stored 0 give the same result.
  t.decodeBudgetMegabytes = unsigned32(d, "Decode_Budget_MB").value_or(0);
  t.resourceForkBudgetMegabytes = unsigned32(d, "Resource_Fork_Budget_MB").value_or(0);
  t.sessionDescriptorLimit = unsigned32(d, "Session_Descriptor_Limit").value_or(0);
  t.referenceSearchLimit = unsigned32(d, "Reference_Search_Limit").value_or(0);
  t.fsJournalKeepDays = uint32_t(atLeast(unsigned32(d, "FS_Journal_Keep_Days"), t.fsJournalKeepDays, 1));
  return t;
}

std::string sharedSupportFolder(Bundle& bundle) {
  std::string path = bundle.localizedString("SYSTEM_APP_SUPPORT_PATH");
  // Getting the key itself back is taken to mean that the bundle has no text for it.
  if (path == "SYSTEM_APP_SUPPORT_PATH" || path.empty()) return SystemPaths::get(SystemPath::SupportDir);
  // Dropping only the tilde turns "~/x" into "/home/u/x" for a home of "/home/u". A form such as
  // "~u/x" is not expanded and, being relative, falls back to the system folder below.
  if (path == "~" || path.starts_with("~/")) path = homeFolder() + path.substr(1);
  if (path.front() != '/') return SystemPaths::get(SystemPath::SupportDir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so callers can append "/" and a file name.
  return SystemPaths::underRoot(path);
}

// True means that a public file is in place, not that it was brought up to date: after a failure,
// an older one still counts.
bool mergePublicTunables(const std::string& resourcePath, const std::string& publicPath) {
  auto resourceTime = modificationTime(resourcePath);
  auto publicTime = modificationTime(publicPath);
  if (!resourceTime) return publicTime.has_value();
  // Equal times count as current. A merge leaves the public file newer, so later starts skip the
  // work until the shipped file changes.
  if (publicTime && *publicTime >= *resourceTime) return true;

  auto merged = readTunables(resourcePath);
  if (!merged) return publicTime.has_value();
  // Entries are replaced whole, by top-level key: shipped A=1, B=2 and public B=5 give A=1, B=5.
  if (publicTime) {
    // What the user set stays: the public file's entries go over the shipped ones.
    if (auto current = readTunables(publicPath))
      for (auto& [key, value] : *current) (*merged)[key] = value;
  }
  std::string folder = publicPath.substr(0, publicPath.rfind('/'));
  std::string why;
  if (!makeFolderPath(folder, 0755, false, &why) ||
      !writePropertyListFile(publicPath, Value(*merged), PlistFormat::XML, &why)) {
    logError("Tunables: cannot write %s: %s", publicPath.c_str(), why.c_str());
    return publicTime.has_value();
  }
  ::chmod(publicPath.c_str(), 0644);
  return true;
}

PublicTunables initPublicPlist(const std::string& resourcePath, const std::string& publicPath) {
  mergePublicTunables(resourcePath, publicPath);
  // Read back from disk, so that the values match the public file whether or not the merge wrote
  // it.
  return PublicTunables::fromDictionary(readTunables(publicPath).value_or(Value::Dictionary{}));
}

}  // namespace ha
