/*
 * Decides whether a folder counts as a package and supplies the computer's icon, either as the
 * bytes of one picture file or as a list of theme pictures. The package test tries the name's
 * extension first and turns to the Finder flags only when that does not settle it; one form looks
 * the path up, the other works from a name and metadata already read. The theme search collects
 * one picture per size folder, sorts them by width and trims the list, and that sort affects which
 * picture survives the trimming.
 */
#include "filemanager/ops/packages.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

// The folder extensions the platform registers as packages, in lower case.
constexpr std::array<std::string_view, 34> kPackageExtensions = {
    "action",   "app",          "appex",      "band",         "bundle",      "component", "docset",
    "dsym",     "fcpbundle",    "framework",  "kext",         "key",         "logicx",    "mdimporter",
    "mpkg",     "numbers",      "pages",      "photoslibrary", "pkg",        "playground", "plugin",
    "prefpane", "qlgenerator",  "rtfd",       "saver",        "scptd",       "sparsebundle", "wdgt",
    "workflow", "xcarchive",    "xcodeproj",  "xcworkspace",  "xpc",         "vst"};

constexpr std::array<const char*, 2> kIconThemes = {"Adwaita", "hicolor"};

// The width of a theme's size folder "NxN" (0 for "scalable" and anything else).
uint32_t sizeFolderWidth(const std::string& name) {
  const auto x = name.find('x');
  // Both halves must be the same text: "48x48" goes on to give 48, while "x48", "48x32" and
  // "48x48@2" give 0.
  if (x == std::string::npos || x == 0 || name.substr(x + 1) != name.substr(0, x)) return 0;
  uint32_t width = 0;
  for (char c : name.substr(0, x)) {
    // The bound is tested before the multiplication, so the width cannot overflow: 100000 may
    // still take one more digit, reaching at most 1000009, and a digit after that is refused.
    if (c < '0' || c > '9' || width > 100000) return 0;
    width = width * 10 + uint32_t(c - '0');
  }
  return width;
}

// Whether the item's Finder flags carry the bundle bit.
bool hasBundleFlag(const macfs::ItemMetadata& metadata) {
  const macfs::FinderInfo info = metadata.finderInfo.value_or(macfs::FinderInfo{});
  // Bytes 0x20 and 0x00 give 0x2000, the bundle bit.
  const uint16_t finderFlags = uint16_t(info[8] << 8 | info[9]);  // big-endian, as stored
  return (finderFlags & kFinderHasBundle) != 0;
}

}  // namespace

bool isPackageExtension(std::string_view extension) {
  std::string lower(extension);
  // The table is in lower case, so "APP" has to become "app" to be found. The unsigned char
  // parameter matters because std::tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return std::find(kPackageExtensions.begin(), kPackageExtensions.end(), lower) != kPackageExtensions.end();
}

Outcome<bool> isFilePackageAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path) {
  if (!path) return {false, LastError::code(kParamErr)};
  auto existence = fileExistsAtPath(fm, store, *path);
  // Covers a missing item and one that is no folder alike; the look-up's own code tells them
  // apart.
  if (!existence.value.isDirectory) return {false, existence.leaves};
  // A known extension settles the answer before any metadata is read, so unreadable Finder info
  // cannot fail a folder named "X.app".
  if (isPackageExtension(macfs::nameExtension(macfs::splitPath(*path).leaf))) return {true, LastError::code(0)};
  auto metadata = store.metadata(macfs::Item::atPath(*path), macfs::LinkMode::Link);
  if (!metadata) return {false, LastError::code(metadata.error())};
  return {hasBundleFlag(*metadata), LastError::code(0)};
}

// The caller must already know that the item is a folder: a plain file named "a.pages" would get
// YES here.
bool isFolderAPackage(std::string_view name, const macfs::ItemMetadata& metadata) {
  return isPackageExtension(macfs::nameExtension(name)) || hasBundleFlag(metadata);
}

AuditArg auditResult(const PackageExistence& e) { return auditResult(e.item); }

Outcome<PackageExistence> fileExistsAtPathIsPackage(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  auto existence = fileExistsAtPath(fm, store, path);
  if (!existence.value.exists) return {{existence.value, false}, existence.leaves};
  // This looks the path up a second time. An item that vanishes in between is reported as existing
  // but no package, with the errno of the second look-up.
  auto package = isFilePackageAtPath(fm, store, path);
  return {{existence.value, package.value}, package.leaves};
}

AuditArg auditResult(const std::optional<Icon>& icon) {
  return AuditArg::plain(icon ? std::to_string(icon->size()) + " representations" : "nil");
}

Outcome<std::optional<Icon>> iconForFile(VLFileManager&, macfs::Store&, const std::string&) {
  return {std::nullopt, LastError::code(0)};
}

Outcome<std::optional<Icon>> iconForFileType(VLFileManager&, macfs::Store&, const std::string&) {
  return {std::nullopt, LastError::code(0)};
}

AuditArg auditResult(const PictureData& data) {
  return AuditArg::plain(data.bytes ? std::to_string(data.bytes->size()) + " bytes" : "nil");
}

Outcome<PictureData> computerIconData(VLFileManager& fm, macfs::Store& store, const std::string& folder) {
  constexpr size_t kLargest = 16 << 20;
  const std::string path = macfs::joinPath(folder, kComputerIconFileName);
  auto existence = fileExistsAtPath(fm, store, path);
  if (!existence.value.exists || existence.value.isDirectory) return {{}, existence.leaves};
  auto reader = store.openContents(path);
  if (!reader) return {{}, LastError::code(reader.error())};
  Bytes data;
  uint8_t buffer[1 << 14];
  for (;;) {
    auto n = (*reader)->read(buffer, sizeof buffer);
    // A read error drops what was read so far, so a caller never gets part of a picture.
    if (!n) return {{}, LastError::code(n.error())};
    if (*n == 0) break;
    // Checked before each append, so the buffer never outgrows the limit even if the file grows
    // while it is read. A file of exactly 16 MiB passes.
    if (data.size() + *n > kLargest) return {{}, LastError::code(kDarwinEFBIG)};
    data.insert(data.end(), buffer, buffer + *n);
  }
  return {{std::move(data)}, LastError::code(0)};
}

std::string systemIconsFolder() { return SystemPaths::get(SystemPath::IconThemesDir); }

Outcome<std::optional<Icon>> iconForComputer(VLFileManager&, macfs::Store& store, const std::string& iconsFolder) {
  for (const char* theme : kIconThemes) {
    const std::string themeFolder = macfs::joinPath(iconsFolder, theme);
    auto cursor = store.openFolder(themeFolder);
    if (!cursor) continue;
    Icon icon;
    for (;;) {
      auto name = (*cursor)->next();
      // The end of the listing and a failed read both end the walk; pictures found up to then are
      // kept.
      if (!name || !*name) break;
      const uint32_t width = sizeFolderWidth(**name);
      if (width == 0) continue;
      std::string picture = macfs::joinPath(macfs::joinPath(themeFolder, **name), "devices/computer.png");
      auto status = store.itemStatus(picture);
      // A size folder without the picture, or with something other than a regular file in its
      // place, adds no representation.
      if (status && status->kind == macfs::ItemKind::File) icon.push_back({width, std::move(picture)});
    }
    if (icon.empty()) continue;
    std::sort(icon.begin(), icon.end(), [](const auto& a, const auto& b) { return a.width < b.width; });
    return {iconUpTo128Points(std::move(icon)), LastError::code(0)};
  }
  return {std::nullopt, LastError::code(kDarwinENOENT)};
}

Icon iconUpTo128Points(Icon icon) {
  // The index stays put after a removal because the next element moves into its place. Widths 48,
  // 256, 512 leave 48; widths 256, 512 leave 512, since removal runs from the front and stops at
  // the last one.
  for (size_t i = 0; icon.size() > 1 && i < icon.size();) {
    if (icon[i].width > 128)
      icon.erase(icon.begin() + ptrdiff_t(i));
    else
      ++i;
  }
  return icon;
}

}  // namespace ha::ops
