#include "monitor/app/computer_icon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QIcon>
#include <QImage>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/monitor_drop_folder.h"
#include "platform/system_paths.h"
#include "platform/tiff_rgba.h"

namespace ha {

namespace {

constexpr int kLargestKeptSize = 128;

std::vector<QImage> iconImages() {
  QIcon icon = QIcon::fromTheme(QStringLiteral("computer"));
  if (icon.isNull()) return {};
  QList<QSize> sizes = icon.availableSizes();
  std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  for (auto it = sizes.begin(); it != sizes.end() && sizes.size() > 1;) {
    if (it->width() > kLargestKeptSize)
      it = sizes.erase(it);
    else
      ++it;
  }
  std::vector<QImage> images;
  for (QSize size : sizes) {
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (!image.isNull()) images.push_back(image);
  }
  return images;
}

// One directory an image: 8-bit RGBA with associated (premultiplied) alpha.
bool writeTiff(int fd, const std::vector<QImage>& images) {
  TIFF* tiff = TIFFFdOpen(fd, "computerIcon", "w");
  if (!tiff) return false;
  bool ok = true;
  for (const QImage& image : images) {
    setRGBADirectoryFields(tiff, uint32_t(image.width()), uint32_t(image.height()), EXTRASAMPLE_ASSOCALPHA);
    for (int row = 0; ok && row < image.height(); ++row)
      ok = TIFFWriteScanline(tiff, const_cast<uchar*>(image.constScanLine(row)), uint32_t(row), 0) == 1;
    ok = ok && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);  // closes fd
  return ok;
}

}  // namespace

void createComputerIcon() {
  std::vector<QImage> images = iconImages();
  if (images.empty()) return;
  std::string folder = SystemPaths::get(SystemPath::SupportDir) + "/" + kMonitorDropFolderName;
  std::string target = folder + "/" + kComputerIconFileName;
  std::string temporary = target + ".XXXXXX";
  // A new file of ours (O_EXCL), never an existing one or a link planted in its place.
  int fd = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  fchmod(fd, 0644);
  // In the sticky folder a rename over another user's file fails: that file stays.
  if (!writeTiff(fd, images) || rename(temporary.c_str(), target.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace ha
