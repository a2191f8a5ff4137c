#pragma once
// VLBGeneralCodec: a byte buffer to a self-contained compressed block and back.
//
// Block layout (integers little-endian):
//   0  4  magic "HSlz" (zlib stream), "HS4l" (raw LZ4 block) or "Swar" (stored bytes)
//   4  4  uncompressed length
//   8  .. payload
// The receiver needs nothing but the block. Blocks come from the network, so decoding
// never trusts the declared length further than the caller's limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/value.h"

class VLBGeneralCodec {
 public:
  enum Format : int32_t { kZLib = 1, kLZ4 = 2 };
  static constexpr size_t kHeaderSize = 8;

  // A zlib codec.
  VLBGeneralCodec() = default;
  // Nothing for any format but kZLib and kLZ4.
  static std::optional<VLBGeneralCodec> initWithCompressionFormat(int32_t format);

  int32_t format() const { return format_; }
  // zlib level for deflate; -1 is the library's default. LZ4 ignores it.
  int32_t compressionLevel() const { return compressionLevel_; }
  void setCompressionLevel(int32_t level) { compressionLevel_ = level; }
  // A block stays stored when compressed payload / input exceeds this; 0 never stores.
  double reductionThreshold() const { return reductionThreshold_; }
  void setReductionThreshold(double threshold) { reductionThreshold_ = threshold; }

  // Compresses in the codec's format, then falls back to a stored block when that saves
  // too little. Nothing on a compressor failure or an input of 4 GiB or more.
  std::optional<ha::Bytes> compressData(std::span<const uint8_t> input) const;
  // Decodes any of the three kinds, whatever the codec's own format. A block declaring
  // more than maxOutput bytes, or more than its payload can produce (zlib 1032:1, LZ4
  // 255:1), is refused before anything is allocated, and zlib output grows as it decodes.
  // Nothing unless the payload yields exactly the declared length. A zlib block stops
  // decoding, giving nothing, once the session the thread serves has ended (served_session.h).
  std::optional<ha::Bytes> deCompressData(std::span<const uint8_t> block, size_t maxOutput) const;

  // The uncompressed length a block declares (its header only; nothing for a short block).
  static std::optional<uint32_t> declaredLength(std::span<const uint8_t> block);

  // One format each, no stored fallback.
  std::optional<ha::Bytes> compressZLibSelfContainedData(std::span<const uint8_t> input) const;
  std::optional<ha::Bytes> compressLZ4SelfContainedData(std::span<const uint8_t> input) const;
  // One format each: a block of another kind gives nothing.
  std::optional<ha::Bytes> deCompressZLibSelfContainedData(std::span<const uint8_t> block, size_t maxOutput) const;
  std::optional<ha::Bytes> deCompressLZ4SelfContainedData(std::span<const uint8_t> block, size_t maxOutput) const;

 private:
  explicit VLBGeneralCodec(int32_t format) : format_(format) {}

  int32_t format_ = kZLib;
  int32_t compressionLevel_ = -1;
  double reductionThreshold_ = 0.95;
};
