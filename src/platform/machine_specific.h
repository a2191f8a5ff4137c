#pragma once
// Facts about this machine and the console log, as class-level operations.
//
// The MAC address and the serial number feed the credential seed that the root agent, the
// settings application and the monitor (running as a user) must all compute alike: both are
// therefore read from world-readable sources only and do not depend on virtual interfaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

struct OSVersion {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const OSVersion&) const = default;
};

// The OS version the agent presents to clients. It is a setting ("os_version" in the
// machine-facts file, such as os_version=11.2.3), by default 10.15.7: clients compare it
// with the other platform's releases, and the Linux kernel version means nothing to them.
inline constexpr OSVersion kDefaultOSVersion{10, 15, 7};

// Bits 8-15 the major version (plus 6 from 10 on, so 10 packs as 0x10 and 11 as 0x11),
// bits 4-7 the minor and bits 0-3 the patch version, each cut to its field.
uint32_t packOSVersion(const OSVersion& v);
// "11.2.3", "11.2" or "11": up to three decimal parts; nothing for anything else.
std::optional<OSVersion> parseOSVersion(std::string_view text);
// The configured version, read now (the default when unset or malformed).
OSVersion configuredOSVersion();

}  // namespace ha

class VLBMachineSpecific {
 public:
  VLBMachineSpecific() = delete;

  // The physical Ethernet interface (a hardware `device` behind it) with the lowest ifindex;
  // without one, the lowest-ifindex interface other than loopback with a non-zero address.
  // Interfaces whose address the kernel made up at random are skipped. "%02X" x 6.
  static std::optional<std::string> primaryMACAddress();
  // Every physical Ethernet interface by the same rule, in ifindex order.
  static std::vector<std::string> allMACAddresses();
  // The machine identifier in upper case; the primary MAC address when there is no valid
  // identifier; empty when neither exists.
  static std::string machineSerialNumber();
  // A random (version 4) UUID, 36 upper-case characters with hyphens (base/guid.h).
  static std::string generateGUID();
  // The packed configured version; computed once per process.
  static uint32_t osVersion();
  static std::string osVersionStr();  // "%d.%d.%d"
  // Clients know this agent as the x86-64 build whatever the processor runs it.
  static std::string hardwareCodeStr() { return "i64"; }
  // 1 for a server edition of the other platform; there is none here.
  static int osVariant() { return 0; }
  // Milliseconds: (seconds since the epoch AND 0xFFFFF) * 1000 + milliseconds; wraps about
  // every 12 days.
  static int tick();
  // PRETTY_HOSTNAME of the machine-info file, else the host name; nothing when neither is set.
  static std::optional<std::string> computerName();

  // The console log (console_log.h).
  static bool redirectConsoleLoggingToPath(std::optional<std::string_view> path);
  static void logMessageToConsole(std::string_view message);
};
