#pragma once
// Packages (folders the desktop shows as one item: applications, bundles, document
// packages) and icons. The agent draws no icons of items: the client draws its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {

// Finder flag of a folder that is a bundle.
inline constexpr uint16_t kFinderHasBundle = 0x2000;

// Whether the extension (without its dot, any case) is one the platform's packages carry.
bool isPackageExtension(std::string_view extension);

// isFilePackageAtPath:. A folder, never a link to one, whose Finder flags carry the bundle
// bit or whose name has a package extension. A nil path leaves -50, a missing item the
// errno of its look-up, anything else 0 (or the errno of a Finder info that cannot be read).
Outcome<bool> isFilePackageAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path);
// The same answer for a folder (not a link) whose name and metadata are in hand, as a
// folder's listing has them: no look-up of its path.
bool isFolderAPackage(std::string_view name, const macfs::ItemMetadata& metadata);

struct PackageExistence {
  ItemExistence item;
  bool isPackage = false;
  friend bool operator==(const PackageExistence&, const PackageExistence&) = default;
};
AuditArg auditResult(const PackageExistence& e);
// fileExistsAtPath:isDirectory:isSymbolicLink:isPackage:. The three-flag test; an item that
// exists is then asked the package test, which leaves its code.
Outcome<PackageExistence> fileExistsAtPathIsPackage(VLFileManager& fm, macfs::Store& store, const std::string& path);

// retrievesIcons: the manager answers the icon requests (with nothing for items and types).
inline constexpr bool retrievesIcons() { return true; }

// An icon: its representations in order, each a picture of one size.
struct IconRepresentation {
  uint32_t width = 0;  // points
  std::string file;    // the picture's file
  friend bool operator==(const IconRepresentation&, const IconRepresentation&) = default;
};
using Icon = std::vector<IconRepresentation>;
AuditArg auditResult(const std::optional<Icon>& icon);

// iconForFile:, iconForFileType:. Never an image; leave 0.
Outcome<std::optional<Icon>> iconForFile(VLFileManager& fm, macfs::Store& store, const std::string& path);
Outcome<std::optional<Icon>> iconForFileType(VLFileManager& fm, macfs::Store& store, const std::string& type);

// The representations an icon keeps: walking them in order, each wider than 128 points is
// removed until one is left; one alone is kept whatever its width.
Icon iconUpTo128Points(Icon icon);

// iconForComputer. The desktop's picture of a computer: the "computer" icon of the first icon
// theme under `iconsFolder` (Adwaita, then hicolor) that has one, a representation for each
// of its size folders that holds devices/computer.png, smallest first, then cut down by
// iconUpTo128Points. None when no theme has one, leaving 2 (ENOENT).
Outcome<std::optional<Icon>> iconForComputer(VLFileManager& fm, macfs::Store& store, const std::string& iconsFolder);
// Where the system keeps its icon themes.
std::string systemIconsFolder();

// The computer's icon as the monitor leaves it for clients: the picture file ".computerIcon"
// in `folder`, at most 16 MiB. None when it is missing (leaving its errno), a folder (0) or
// anything but a regular file (a link is not followed).
inline constexpr const char* kComputerIconFileName = ".computerIcon";
struct PictureData {
  std::optional<Bytes> bytes;
};
AuditArg auditResult(const PictureData& data);
Outcome<PictureData> computerIconData(VLFileManager& fm, macfs::Store& store, const std::string& folder);

}  // namespace ha::ops
