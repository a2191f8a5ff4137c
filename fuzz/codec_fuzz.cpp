// Outside input for the block decoder and the bounded PackBits unpacker. The first byte
// picks the target; for the unpacker the next two give the requested output length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/general_codec.h"
#include "base/packbits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (rest.size() < 2) return 0;
    const size_t want = size_t(rest[0]) | size_t(rest[1]) << 8;
    const std::span<const uint8_t> packed = rest.subspan(2);
    std::vector<uint8_t> out(want);
    const uint8_t* src = packed.data();
    uint8_t* dst = out.data();
    if (GU_UnpackBitsBounded(&src, packed.size(), &dst, want)) {
      if (dst != out.data() + want || src > packed.data() + packed.size()) std::abort();
    }
    return 0;
  }
  const VLBGeneralCodec codec;
  const auto out = codec.deCompressData(rest, 1 << 20);
  if (out && out->size() > (1 << 20)) std::abort();
  // Whatever decodes must survive a round trip through every format.
  if (out) {
    for (int32_t format : {VLBGeneralCodec::kZLib, VLBGeneralCodec::kLZ4}) {
      const auto c = VLBGeneralCodec::initWithCompressionFormat(format);
      const auto block = c->compressData(*out);
      if (!block || c->deCompressData(*block, out->size()) != *out) std::abort();
    }
  }
  return 0;
}
