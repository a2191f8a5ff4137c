#include "base/general_codec.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/served_session.h"

using ha::Bytes;

namespace {

constexpr char kZLibMagic[4] = {'H', 'S', 'l', 'z'};
constexpr char kLZ4Magic[4] = {'H', 'S', '4', 'l'};
constexpr char kStoredMagic[4] = {'S', 'w', 'a', 'r'};
// deflate output is collected in windows of this size, so that a large input needs no
// output buffer of its final size in advance.
constexpr size_t kDeflateWindow = 1 << 20;

Bytes startBlock(const char (&magic)[4], size_t uncompressedLength, size_t reserve) {
  Bytes block;
  block.reserve(VLBGeneralCodec::kHeaderSize + reserve);
  block.resize(VLBGeneralCodec::kHeaderSize);
  std::memcpy(block.data(), magic, 4);
  const auto n = uint32_t(uncompressedLength);
  for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(n >> (8 * i));
  return block;
}

struct BlockHeader {
  const uint8_t* magic;
  uint32_t declaredLength;
  std::span<const uint8_t> payload;

  bool is(const char (&m)[4]) const { return std::memcmp(magic, m, 4) == 0; }
};

// Nothing for a short block or one declaring more than the caller accepts.
std::optional<BlockHeader> readHeader(std::span<const uint8_t> block, size_t maxOutput) {
  if (block.size() < VLBGeneralCodec::kHeaderSize) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t(block[4 + i]) << (8 * i);
  if (n > maxOutput) return std::nullopt;
  return BlockHeader{block.data(), n, block.subspan(VLBGeneralCodec::kHeaderSize)};
}

std::optional<Bytes> zlibBlock(std::span<const uint8_t> input, int level) {
  if (input.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) return std::nullopt;
  const size_t bound = deflateBound(&zs, uLong(input.size()));
  Bytes block = startBlock(kZLibMagic, input.size(), std::min(bound, kDeflateWindow));
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = uInt(input.size());
  // Small inputs get a window of their worst-case size, not a whole megabyte.
  const size_t window = std::min(bound, kDeflateWindow);
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t used = block.size();
    block.resize(used + window);
    zs.next_out = block.data() + used;
    zs.avail_out = uInt(window);
    rc = deflate(&zs, Z_FINISH);
    block.resize(used + window - zs.avail_out);
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return block;
}

std::optional<Bytes> lz4Block(std::span<const uint8_t> input) {
  if (input.size() > LZ4_MAX_INPUT_SIZE) return std::nullopt;
  const int n = int(input.size());
  const int bound = n + n / 255 + 16;
  // Compressed straight into the block (one allocation, no copy), then cut to size.
  Bytes block = startBlock(kLZ4Magic, input.size(), size_t(bound));
  block.resize(VLBGeneralCodec::kHeaderSize + size_t(bound));
  const int written =
      LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                           reinterpret_cast<char*>(block.data() + VLBGeneralCodec::kHeaderSize), n, bound);
  if (written <= 0) return std::nullopt;
  block.resize(VLBGeneralCodec::kHeaderSize + size_t(written));
  return block;
}

Bytes storedBlock(std::span<const uint8_t> input) {
  Bytes block = startBlock(kStoredMagic, input.size(), input.size());
  block.insert(block.end(), input.begin(), input.end());
  return block;
}

// What a payload of this many bytes can decode to at most. Blocks come from the network:
// a declared length beyond it cannot be met, so nothing is committed for it.
constexpr size_t kZLibMostExpansion = 1032;  // deflate's ceiling, 258 bytes per 2 bits
constexpr size_t kLZ4MostExpansion = 255;    // one length byte per 255 bytes of match
constexpr size_t kExpansionSlack = 4096;     // headers and short-stream overheads
bool canProduce(const BlockHeader& h, size_t mostExpansion) {
  return h.declaredLength <= h.payload.size() * mostExpansion + kExpansionSlack;
}

// Output grows as the stream decodes, so a block that lies about its length costs what its
// input really produces.
constexpr size_t kInflateFirstWindow = size_t(64) << 10;
constexpr size_t kInflateWholeOutputFrom = size_t(1) << 20;
// Output decoded between two looks at whether anyone still waits for it.
constexpr size_t kInflateSessionCheckBytes = size_t(16) << 20;

std::optional<Bytes> inflateBlock(const BlockHeader& h) {
  if (!canProduce(h, kZLibMostExpansion)) return std::nullopt;
  const size_t declared = h.declaredLength;
  Bytes out(std::min(declared, std::max(kInflateFirstWindow, 4 * h.payload.size())));
  uint8_t spare = 0;  // zlib refuses a null output pointer even for zero bytes
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_out = out.empty() ? &spare : out.data();
  zs.avail_out = uInt(out.size());
  const uint8_t* next = h.payload.data();
  size_t left = h.payload.size();
  bool ended = false;
  size_t nextSessionCheck = kInflateSessionCheckBytes;
  for (;;) {
    if (zs.total_out >= nextSessionCheck) {
      if (ha::servedSessionEnded()) break;
      nextSessionCheck = zs.total_out + kInflateSessionCheckBytes;
    }
    if (zs.avail_in == 0 && left > 0) {
      const size_t chunk = std::min<size_t>(left, std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = uInt(chunk);
      next += chunk;
      left -= chunk;
    }
    if (zs.avail_out == 0 && out.size() < declared) {
      const size_t used = out.size();
      // A stream that really produces this much gets room for all it declares in one block
      // (pages are touched only as output arrives): doubling on would leave each step's
      // freed block behind in the decoding thread's heap.
      if (used >= kInflateWholeOutputFrom) out.reserve(declared);
      out.resize(std::min(declared, 2 * used));
      zs.next_out = out.data() + used;
      zs.avail_out = uInt(out.size() - used);
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Z_OK means progress; Z_BUF_ERROR with input still to feed only means "feed me", and
    // with a full output that may still grow, "make room".
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) ||
        (rc == Z_BUF_ERROR && zs.avail_out == 0 && out.size() < declared))
      continue;
    break;
  }
  const bool complete = ended && zs.total_out == declared;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  out.resize(declared);
  return out;
}

std::optional<Bytes> lz4DecodeBlock(const BlockHeader& h) {
  if (h.payload.size() > size_t(std::numeric_limits<int>::max()) ||
      h.declaredLength > uint32_t(std::numeric_limits<int>::max()) || !canProduce(h, kLZ4MostExpansion))
    return std::nullopt;
  Bytes out(h.declaredLength);
  char spare = 0;
  // The safe decoder fails unless the block ends exactly at the end of the payload; the
  // result must also fill the declared length.
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(h.payload.data()),
                                      out.empty() ? &spare : reinterpret_cast<char*>(out.data()), int(h.payload.size()),
                                      int(out.size()));
  if (got < 0 || uint32_t(got) != h.declaredLength) return std::nullopt;
  return out;
}

std::optional<Bytes> storedContents(const BlockHeader& h) {
  if (h.payload.size() < h.declaredLength) return std::nullopt;
  return Bytes(h.payload.begin(), h.payload.begin() + h.declaredLength);
}

}  // namespace

std::optional<VLBGeneralCodec> VLBGeneralCodec::initWithCompressionFormat(int32_t format) {
  if (format != kZLib && format != kLZ4) return std::nullopt;
  return VLBGeneralCodec(format);
}

std::optional<Bytes> VLBGeneralCodec::compressData(std::span<const uint8_t> input) const {
  std::optional<Bytes> block =
      format_ == kLZ4 ? compressLZ4SelfContainedData(input) : compressZLibSelfContainedData(input);
  if (!block || reductionThreshold_ == 0) return block;
  const bool savesTooLittle =
      input.empty() || double(block->size() - kHeaderSize) / double(input.size()) > reductionThreshold_;
  if (savesTooLittle) return storedBlock(input);
  return block;
}

std::optional<Bytes> VLBGeneralCodec::deCompressData(std::span<const uint8_t> block, size_t maxOutput) const {
  const std::optional<BlockHeader> h = readHeader(block, maxOutput);
  if (!h) return std::nullopt;
  if (h->is(kLZ4Magic)) return lz4DecodeBlock(*h);
  if (h->is(kStoredMagic)) return storedContents(*h);
  if (h->is(kZLibMagic)) return inflateBlock(*h);
  return std::nullopt;
}

std::optional<uint32_t> VLBGeneralCodec::declaredLength(std::span<const uint8_t> block) {
  const std::optional<BlockHeader> h = readHeader(block, std::numeric_limits<uint32_t>::max());
  if (!h) return std::nullopt;
  return h->declaredLength;
}

std::optional<Bytes> VLBGeneralCodec::compressZLibSelfContainedData(std::span<const uint8_t> input) const {
  return zlibBlock(input, compressionLevel_);
}

std::optional<Bytes> VLBGeneralCodec::compressLZ4SelfContainedData(std::span<const uint8_t> input) const {
  return lz4Block(input);
}

std::optional<Bytes> VLBGeneralCodec::deCompressZLibSelfContainedData(std::span<const uint8_t> block,
                                                                      size_t maxOutput) const {
  const std::optional<BlockHeader> h = readHeader(block, maxOutput);
  if (!h || !h->is(kZLibMagic)) return std::nullopt;
  return inflateBlock(*h);
}

std::optional<Bytes> VLBGeneralCodec::deCompressLZ4SelfContainedData(std::span<const uint8_t> block,
                                                                     size_t maxOutput) const {
  const std::optional<BlockHeader> h = readHeader(block, maxOutput);
  if (!h || !h->is(kLZ4Magic)) return std::nullopt;
  return lz4DecodeBlock(*h);
}
