#pragma once
// Whether a volume holds a system that could boot, and its version. Linux has no blessed
// folder: a volume counts as bootable when it holds an os-release file (etc/ or usr/lib/,
// a regular file) and a kernel (boot/vmlinuz*, or usr/lib/modules/*/vmlinuz). Its version
// is the os-release VERSION_ID "a.b.c" packed as a × 1,000,000 + b × 1,000 + c.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ha::macfs {

struct Bootability {
  bool bootable = false;
  uint32_t osVersion = 0;  // 0 when not bootable or no VERSION_ID
  friend bool operator==(const Bootability&, const Bootability&) = default;
};

// The value of `key` in os-release text (KEY=VALUE lines, the value possibly quoted).
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);

// "22.04" → 22004000; missing parts count 0, a part stops at its first non-digit; parts
// beyond 999 (or a major beyond 4293) are capped so that the sum fits.
uint32_t packedOSVersion(std::string_view version);

// From the markers themselves: the os-release text when there is a regular one, and
// whether a kernel was found. Both are read in memory; nothing here touches a volume.
Bootability bootabilityFromMarkers(const std::optional<std::string>& osRelease, bool kernelFound);

// The markers beneath the folder `volumeRoot`, never following a link (a link on a volume
// may point at the running system's files).
Bootability bootabilityAtPath(const std::string& volumeRoot);

}  // namespace ha::macfs
