/*
 * Finds a large data object near the start of a binary property list, and joins a payload that was
 * read in three parts back into one buffer.
 */
#include "net/received_payload.h"

#include <cstring>

#include "base/large_buffers.h"

namespace ha {

void ReceivedPayload::join() {
  if (!split()) return;
  whole.clear();
  reserveLarge(whole, size());
  const Bytes& bytes = data.dataValue();
  appendLarge(whole, head.data(), head.size());
  appendLarge(whole, bytes.data(), bytes.size());
  appendLarge(whole, tail.data(), tail.size());
  *this = ReceivedPayload{std::move(whole)};
}

std::optional<ApartData> findLargeDataObject(std::span<const uint8_t> prefix, size_t payloadSize) {
  constexpr size_t kHeaderSize = 8;        // "bplist00"
  constexpr size_t kTrailerSize = 32 + 1;  // the trailer and at least one byte of offset table
  if (prefix.size() < kHeaderSize || std::memcmp(prefix.data(), "bplist00", kHeaderSize) != 0) return std::nullopt;
  for (size_t i = kHeaderSize; i + 2 <= prefix.size(); ++i) {
    // Marker 0x4F says that a length integer follows: 4F 12 00 20 00 00 at i gives 0x200000 bytes,
    // 2 MiB, starting at i + 6.
    if (prefix[i] != 0x4F || (prefix[i + 1] != 0x12 && prefix[i + 1] != 0x13)) continue;
    const size_t width = prefix[i + 1] == 0x12 ? 4 : 8;
    if (i + 2 + width > prefix.size()) break;
    uint64_t size = 0;
    for (size_t b = 0; b < width; ++b) size = (size << 8) | prefix[i + 2 + b];
    const size_t offset = i + 2 + width;
    // The comparisons run in this order so that neither subtraction can wrap, whatever length the
    // bytes claim.
    if (size >= kApartDataSize && offset <= payloadSize && size <= payloadSize - offset &&
        payloadSize - offset - size >= kTrailerSize)
      return ApartData{offset, size_t(size)};
  }
  return std::nullopt;
}

}  // namespace ha
