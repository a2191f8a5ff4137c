/*
 * Gathers facts about the machine from system files, the interface list and system calls. The
 * serial number falls back from the machine identifier to the primary MAC address, which is picked
 * from readNetInterfaces. The OS version comes from a setting that is parsed, packed and then kept
 * for the life of the process, whereas MAC addresses, serial number and computer name are read
 * anew on each call.
 */
#include "platform/machine_specific.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "base/console_log.h"
#include "base/guid.h"
#include "platform/env_file.h"
#include "platform/net_interfaces.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// Writes 12 digits without separators, so 00:1a:2b:3c:4d:5e becomes 001A2B3C4D5E; the 13th
// character is the terminator. A shorter address is padded with zero bytes and a longer one is cut
// to six.
std::string formatMAC(const Bytes& address) {
  uint8_t b[6] = {};
  std::copy_n(address.begin(), std::min<size_t>(address.size(), 6), b);
  char out[13];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return out;
}

// all_of is true for an empty range, so an interface without an address counts as zero and is
// skipped too.
bool isZero(const Bytes& address) {
  return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

bool usablePhysical(const NetInterface& ni) {
  return ni.isPhysicalEthernet() && !ni.hasRandomAddress() && !isZero(ni.address);
}

constexpr int kLoopbackType = 772;  // ARPHRD_LOOPBACK

// The machine identifier: 32 hexadecimal digits. Anything else ("uninitialized" during
// early boot, an empty file) counts as absent.
std::optional<std::string> readMachineId() {
  std::ifstream in(SystemPaths::get(SystemPath::MachineId));
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  // The lambdas take unsigned char because isxdigit and toupper are undefined for negative char
  // values.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return id;
}

struct PresentedVersion {
  OSVersion version;
  uint32_t packed;
};

// The static is initialised once, even with several threads calling, so the setting is read and
// logged once. A changed setting shows only in a new process, and the packed and the text form
// agree.
const PresentedVersion& presentedVersion() {
  static const PresentedVersion v = [] {
    const OSVersion os = configuredOSVersion();
    utsname u{};
    uname(&u);
    logf("OS version presented to clients: %d.%d.%d (0x%04X); running on %s %s", os.major, os.minor, os.patch,
         packOSVersion(os), u.sysname, u.release);
    return PresentedVersion{os, packOSVersion(os)};
  }();
  return v;
}

}  // namespace

}  // namespace ha

using namespace ha;

// 10.15.7 gives 10 + 6 = 0x10, then 0xF and 7: 0x10F7. 11.2.3 gives 0x1123. A minor version of 16
// would be cut to 0.
uint32_t ha::packOSVersion(const OSVersion& v) {
  const uint32_t major = uint32_t(v.major >= 10 ? v.major + 6 : v.major) & 0xFF;
  return (major << 8) | ((uint32_t(v.minor) & 0xF) << 4) | (uint32_t(v.patch) & 0xF);
}

std::optional<OSVersion> ha::parseOSVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t count = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (true) {
    if (count == 3) return std::nullopt;
    int v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // from_chars accepts a minus sign, hence the test for negative values. After a trailing dot,
    // as in "11.", it finds no digits and reports an error.
    if (ec != std::errc() || next == p || v < 0 || v > 999) return std::nullopt;
    parts[count++] = v;
    if (next == end) break;
    if (*next != '.') return std::nullopt;
    p = next + 1;
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

OSVersion ha::configuredOSVersion() {
  auto text = readEnvFileValue(SystemPaths::get(SystemPath::MachineFactsOverride), "os_version");
  if (!text) return kDefaultOSVersion;
  if (auto v = parseOSVersion(*text)) return *v;
  logError("Ignoring the malformed os_version setting \"%s\"", text->c_str());
  return kDefaultOSVersion;
}

// Both passes rely on readNetInterfaces returning ifindex order: the first match is the lowest
// index.
std::optional<std::string> VLBMachineSpecific::primaryMACAddress() {
  const std::vector<NetInterface> all = readNetInterfaces();
  for (const NetInterface& ni : all)
    if (usablePhysical(ni)) return formatMAC(ni.address);
  for (const NetInterface& ni : all)
    if (ni.type != kLoopbackType && !ni.hasRandomAddress() && !isZero(ni.address)) return formatMAC(ni.address);
  return std::nullopt;
}

std::vector<std::string> VLBMachineSpecific::allMACAddresses() {
  std::vector<std::string> out;
  for (const NetInterface& ni : readNetInterfaces())
    if (usablePhysical(ni)) out.push_back(formatMAC(ni.address));
  return out;
}

std::string VLBMachineSpecific::machineSerialNumber() {
  if (auto id = readMachineId()) return *id;
  return primaryMACAddress().value_or("");
}

// The qualification is needed: a plain generateGUID() would find this member and call itself
// without end.
std::string VLBMachineSpecific::generateGUID() { return ha::generateGUID(); }

uint32_t VLBMachineSpecific::osVersion() { return presentedVersion().packed; }

std::string VLBMachineSpecific::osVersionStr() {
  const OSVersion& v = presentedVersion().version;
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

int VLBMachineSpecific::tick() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The mask keeps at most 1,048,575 seconds, so the largest result is 1,048,575,999 and fits an
  // int. The clock is the wall clock, so the value can also jump when the time is set.
  return int((ts.tv_sec & 0xFFFFF) * 1000 + ts.tv_nsec / 1000000);
}

std::optional<std::string> VLBMachineSpecific::computerName() {
  auto pretty = readEnvFileValue(SystemPaths::get(SystemPath::MachineInfo), "PRETTY_HOSTNAME");
  if (pretty && !pretty->empty()) return pretty;
  char host[256] = {};
  // The last byte of the zeroed buffer is withheld from gethostname, so the name stays terminated
  // even when it is cut.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

bool VLBMachineSpecific::redirectConsoleLoggingToPath(std::optional<std::string_view> path) {
  return ha::redirectConsoleLoggingToPath(path);
}

void VLBMachineSpecific::logMessageToConsole(std::string_view message) { logMessage(message); }
