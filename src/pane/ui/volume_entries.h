#pragma once
// The entries of the volume whitelist and of the volume picker: dictionaries of a volume's
// mount path ("volumePath"), its name as shown when it was added ("volumeDisplayName") and
// its icon as TIFF data ("volumeIcon"). The agent matches on the path only; two entries are
// the same only when all three keys are, so an icon changed since (a new theme) makes a new
// entry.
#include <QImage>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha {

class Bundle;

inline constexpr const char* kVolumePathKey = "volumePath";
inline constexpr const char* kVolumeIconKey = "volumeIcon";
inline constexpr const char* kVolumeDisplayNameKey = "volumeDisplayName";
inline constexpr int kVolumeIconSize = 32;

// The mounted volumes the picker offers, by the rules of the agent's volume list (disk,
// network and FUSE file systems; no pseudo file systems, no bind mounts of a folder), without
// its exclusions, allow-list or probes, in the mount table's order.
Value::Array constructMountedVolumeArray(Bundle& bundle);

// The entry of the volume mounted at `mountPath`.
Value volumeEntryFor(const std::string& mountPath, Bundle& bundle);

// The volume's name (its label, else the mount point's last component), else the mount path.
std::string volumeDisplayName(const std::string& mountPath);

// The theme's drive icon for the volume (removable media or hard disk) at 32 pixels; none
// when the theme has neither.
std::optional<QImage> iconForFile(const std::string& mountPath);

// One 32x32 TIFF image: the volume's icon, else the bundle's "Unknown.png".
Bytes volumeIconData(const std::string& mountPath, Bundle& bundle);

// All three keys equal.
bool sameVolumeEntry(const Value& a, const Value& b);

// The mount point of the mount that holds the item's real path (links resolved); none when
// the item does not exist.
std::optional<std::string> volumeMountHolding(const std::string& itemPath);

}  // namespace ha
