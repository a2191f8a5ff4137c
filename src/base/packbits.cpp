/*
 * Packs bytes into counted packets and unpacks them again. GU_PackBits measures the run of equal
 * bytes at each position and hands it to Packer, which writes a repeat packet at once but keeps a
 * literal packet open until a repeat, the size limit or finish() closes it. Unpacking goes through
 * one bounded loop, which GU_UnpackBits enters with a practically unlimited source size.
 */
#include "base/packbits.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kMaxPacket = 128;

class Packer {
 public:
  explicit Packer(uint8_t* out) : out_(out) {}

  void literal(uint8_t b) {
    // The count byte stands before its bytes but is known only after them, so its place is skipped
    // here and filled in by flushLiteral().
    if (literalCount_ == 0) literalCountByte_ = out_++;
    *out_++ = b;
    if (++literalCount_ == kMaxPacket) flushLiteral();
  }
  void repeat(uint8_t b, size_t n) {  // 2..128
    flushLiteral();
    *out_++ = uint8_t(1 - int(n));
    *out_++ = b;
  }
  uint8_t* finish() {
    flushLiteral();
    return out_;
  }

 private:
  void flushLiteral() {
    if (literalCount_ == 0) return;
    *literalCountByte_ = uint8_t(literalCount_ - 1);
    literalCount_ = 0;
  }

  uint8_t* out_;
  uint8_t* literalCountByte_ = nullptr;
  size_t literalCount_ = 0;
};

}  // namespace

void GU_PackBits(const uint8_t** source, uint8_t** destination, int16_t sourceByteCount) {
  const uint8_t* in = *source;
  const size_t n = sourceByteCount > 0 ? size_t(sourceByteCount) : 0;
  Packer packer(*destination);
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && in[i + run] == in[i]) ++run;
    if (run < 3) {  // a pair stays literal
      for (size_t k = 0; k < run; ++k) packer.literal(in[i + k]);
      i += run;
      continue;
    }
    // A run of 130 becomes packets of 128 and 2; one of 129 leaves a single byte; one of exactly
    // 128 is not split.
    for (; run > kMaxPacket; run -= kMaxPacket, i += kMaxPacket) packer.repeat(in[i], kMaxPacket);
    if (run >= 2) {  // after a split even a pair is a repeat packet
      packer.repeat(in[i], run);
      i += run;
    }
    // A remainder of one byte is left to start the next literal packet.
  }
  *source = in + n;
  *destination = packer.finish();
}

bool GU_UnpackBitsBounded(const uint8_t** source, size_t sourceByteCount, uint8_t** destination,
                          size_t destinationByteCount) {
  // Works on copies, so a failure leaves the caller's pointers alone, though bytes decoded before
  // it stay written in the destination.
  const uint8_t* in = *source;
  uint8_t* out = *destination;
  size_t inLeft = sourceByteCount;
  size_t want = destinationByteCount;
  while (want > 0) {
    if (inLeft == 0) return false;
    const auto count = int8_t(*in++);
    --inLeft;
    if (count == -128) continue;
    if (count >= 0) {
      // Clipped to what is still wanted: with count 4 and want 3, three of the five literals are
      // taken and the source stops inside the packet.
      const size_t take = std::min(size_t(count) + 1, want);
      if (inLeft < take) return false;
      std::memcpy(out, in, take);
      in += take;
      inLeft -= take;
      out += take;
      want -= take;
    } else {
      if (inLeft == 0) return false;
      const size_t take = std::min(size_t(1 - count), want);
      std::memset(out, *in++, take);
      --inLeft;
      out += take;
      want -= take;
    }
  }
  *source = in;
  *destination = out;
  return true;
}

void GU_UnpackBits(const uint8_t** source, uint8_t** destination, int16_t destinationByteCount) {
  // The cast below would turn a negative count into a huge size.
  if (destinationByteCount <= 0) return;
  GU_UnpackBitsBounded(source, std::numeric_limits<size_t>::max(), destination, size_t(destinationByteCount));
}
