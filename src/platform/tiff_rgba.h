#pragma once
// The fields of one TIFF directory of 8-bit RGBA pixels in a single LZW strip, as this
// system writes its icon pictures. Header only: a user links libtiff itself.
#include <tiffio.h>

#include <cstdint>

namespace ha {

// `alpha`: EXTRASAMPLE_ASSOCALPHA (premultiplied) or EXTRASAMPLE_UNASSALPHA.
inline void setRGBADirectoryFields(TIFF* tiff, uint32_t width, uint32_t height, uint16_t alpha) {
  uint16_t extra[] = {alpha};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
}

}  // namespace ha
