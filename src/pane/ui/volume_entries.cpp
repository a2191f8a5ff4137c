/*
 * Turns mounted volumes into entries for the picker and the whitelist, and finds the mount that
 * holds a file. constructMountedVolumeArray walks the visible mount points and calls
 * volumeEntryFor on each, which asks for the icon and then the name; both look up the volume's
 * facts on their own. Missing facts do not stop an entry: the name falls back to the mount path,
 * and the icon to the hard-disk picture, then Unknown.png, then empty data.
 */
#include "pane/ui/volume_entries.h"

#include <QBuffer>
#include <QIcon>
#include <QImageWriter>
#include <QPixmap>
#include <algorithm>
#include <filesystem>

#include "pane/ui/visible_volumes.h"
#include "platform/bundle.h"
#include "platform/volume_facts.h"

namespace ha {

namespace {

QImage iconSized(const QImage& image) {
  if (image.width() == kVolumeIconSize && image.height() == kVolumeIconSize) return image;
  // Keeping the ratio can leave one side short: a 64x32 image scales to 32x16. The copy then
  // extends it to 32x32, with the picture at the top left and zeroed pixels in the rest.
  return image.scaled(kVolumeIconSize, kVolumeIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)
      .copy(0, 0, kVolumeIconSize, kVolumeIconSize);
}

Bytes tiffData(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "tiff");
  if (!writer.write(image)) return {};
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

std::string volumeDisplayName(const std::string& mountPath) {
  auto facts = volumeFactsForPath(mountPath).facts;
  if (facts)
    if (auto name = facts->volumeName()) return *name;
  return mountPath;
}

std::optional<QImage> iconForFile(const std::string& mountPath) {
  auto facts = volumeFactsForPath(mountPath).facts;
  const bool removable = facts && facts->blockDevice && facts->blockDevice->removable.value_or(false);
  // A removable volume falls back to the hard-disk icon when the theme lacks its own. Without
  // facts a volume counts as not removable.
  for (const char* name : {removable ? "drive-removable-media" : "drive-harddisk", "drive-harddisk"}) {
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (icon.isNull()) continue;
    // One size only: the stored TIFF stays small.
    QImage image = icon.pixmap(kVolumeIconSize, kVolumeIconSize).toImage();
    if (!image.isNull()) return iconSized(image);
  }
  return std::nullopt;
}

Bytes volumeIconData(const std::string& mountPath, Bundle& bundle) {
  std::optional<QImage> icon = iconForFile(mountPath);
  if (!icon)
    if (auto unknown = bundle.pathForResource("Unknown.png")) {
      QImage image(QString::fromStdString(*unknown));
      if (!image.isNull()) icon = iconSized(image);
    }
  return icon ? tiffData(*icon) : Bytes{};
}

Value volumeEntryFor(const std::string& mountPath, Bundle& bundle) {
  Value entry = Value::dictionary();
  entry.set(kVolumePathKey, Value(mountPath));
  entry.set(kVolumeIconKey, Value::data(volumeIconData(mountPath, bundle)));
  entry.set(kVolumeDisplayNameKey, Value(volumeDisplayName(mountPath)));
  return entry;
}

Value::Array constructMountedVolumeArray(Bundle& bundle) {
  Value::Array entries;
  for (const auto& mountPoint : visibleVolumeMountPoints()) entries.push_back(volumeEntryFor(mountPoint, bundle));
  return entries;
}

bool sameVolumeEntry(const Value& a, const Value& b) {
  for (const char* key : {kVolumePathKey, kVolumeIconKey, kVolumeDisplayNameKey}) {
    const Value* x = a.find(key);
    const Value* y = b.find(key);
    // `!x != !y` is true when just one entry has the key. A key missing from both counts as equal.
    if (!x != !y || (x && !(*x == *y))) return false;
  }
  return true;
}

std::optional<std::string> volumeMountHolding(const std::string& itemPath) {
  std::error_code ec;
  // Given ec, canonical reports a path that does not exist there instead of throwing.
  const auto real = std::filesystem::canonical(itemPath, ec);
  if (ec) return std::nullopt;
  auto facts = volumeFactsForPath(real.string()).facts;
  if (!facts) return std::nullopt;
  return facts->mountPoint;
}

}  // namespace ha
