/*
 * Turns one picture of an icon into an in-memory TIFF. The representation is chosen by width, its
 * file is fetched through the caller's reader, libpng decodes it to packed RGBA rows, and libtiff
 * writes those rows through callbacks into a byte buffer. Failure at one stage ends the chain with
 * nothing.
 */
#include "pane/model/icon_picture.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "platform/tiff_rgba.h"

namespace ha::pane {
namespace {

// Widths 16, 32 and 128 give 32; 48 and 128 give 48 from the second loop. Equal widths keep the
// earlier entry, an empty icon gives null, and the result points into the icon passed in.
const ops::IconRepresentation* archivedRepresentation(const ops::Icon& icon) {
  const ops::IconRepresentation* best = nullptr;
  for (const auto& r : icon)
    if (r.width <= kArchivedIconPoints && (!best || r.width > best->width)) best = &r;
  if (best) return best;
  for (const auto& r : icon)
    if (!best || r.width < best->width) best = &r;
  return best;
}

struct RGBAPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

std::optional<RGBAPicture> decodePNG(const Bytes& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  // The sides are checked before the pixel buffer is allocated, which caps it at 1024 * 1024 * 4 =
  // 4194304 bytes.
  if (image.width == 0 || image.height == 0 || image.width > kLargestIconPixels || image.height > kLargestIconPixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Set before PNG_IMAGE_SIZE, whose result depends on the format: 4 bytes a pixel here.
  image.format = PNG_FORMAT_RGBA;
  RGBAPicture picture{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

// libtiff writes into a growing buffer through these.
struct MemoryFile {
  Bytes data;
  toff_t at = 0;
};
MemoryFile& memoryOf(thandle_t h) { return *static_cast<MemoryFile*>(h); }
tmsize_t readMemory(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& m = memoryOf(h);
  const size_t n = m.at < m.data.size() ? std::min<size_t>(size_t(size), m.data.size() - m.at) : 0;
  std::memcpy(buffer, m.data.data() + m.at, n);
  m.at += n;
  return tmsize_t(n);
}
tmsize_t writeMemory(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& m = memoryOf(h);
  // Grows just for the part past the end: 20 bytes written at 90 in a 100-byte buffer make 110,
  // and the first 10 overwrite.
  if (m.at + size_t(size) > m.data.size()) m.data.resize(m.at + size_t(size));
  std::memcpy(m.data.data() + m.at, buffer, size_t(size));
  m.at += size_t(size);
  return size;
}
toff_t seekMemory(thandle_t h, toff_t offset, int whence) {
  MemoryFile& m = memoryOf(h);
  const toff_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.data.size() : 0;
  m.at = base + offset;  // libtiff's negative offsets wrap to the same place
  return m.at;
}
// Nothing to close: the buffer belongs to encodeTIFF.
int closeMemory(thandle_t) { return 0; }
toff_t sizeOfMemory(thandle_t h) { return memoryOf(h).data.size(); }
int mapMemory(thandle_t, void**, toff_t*) { return 0; }
void unmapMemory(thandle_t, void*, toff_t) {}

std::optional<Bytes> encodeTIFF(RGBAPicture& picture) {
  MemoryFile m;
  TIFF* tiff = TIFFClientOpen("icon", "w", &m, readMemory, writeMemory, seekMemory, closeMemory, sizeOfMemory,
                              mapMemory, unmapMemory);
  if (!tiff) return std::nullopt;
  setRGBADirectoryFields(tiff, picture.width, picture.height, EXTRASAMPLE_UNASSALPHA);
  bool ok = true;
  for (uint32_t row = 0; ok && row < picture.height; ++row)
    ok = TIFFWriteScanline(tiff, picture.pixels.data() + size_t(row) * picture.width * 4, row, 0) == 1;
  ok = ok && TIFFWriteDirectory(tiff) == 1;
  // Closed before the buffer is moved out, since libtiff may still write through m while closing,
  // and on failure too, to free the handle.
  TIFFClose(tiff);
  return ok ? std::optional<Bytes>(std::move(m.data)) : std::nullopt;
}

}  // namespace

std::optional<Bytes> iconTIFF(const ops::Icon& icon,
                              const std::function<std::optional<Bytes>(const std::string& path)>& read) {
  const ops::IconRepresentation* r = archivedRepresentation(icon);
  if (!r) return std::nullopt;
  auto data = read(r->file);
  if (!data) return std::nullopt;
  auto picture = decodePNG(*data);
  return picture ? encodeTIFF(*picture) : std::nullopt;
}

}  // namespace ha::pane
