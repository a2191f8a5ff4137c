// The atom header and trailer in their little-endian form.
#include <bit>
#include <cstring>

#include "base/atom.h"

// On a big-endian host the memcpy calls below would reverse the bytes of each word.
static_assert(std::endian::native == std::endian::little, "atom words are copied as host words");

namespace ha {
namespace {

// Writes and reads the consecutive little-endian words of a frame.
struct WordWriter {
  // Nothing checks the bounds, so the array must hold all the words: the header uses 40 of its 52
  // bytes, the trailer 24 of its 40.
  uint8_t* at;
  void u32(uint32_t v) { std::memcpy(at, &v, 4), at += 4; }
  void u64(uint64_t v) { std::memcpy(at, &v, 8), at += 8; }
};
struct WordReader {
  const uint8_t* at;
  uint32_t u32() {
    uint32_t v;
    std::memcpy(&v, at, 4), at += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v;
    std::memcpy(&v, at, 8), at += 8;
    return v;
  }
};

}  // namespace

std::array<uint8_t, AtomHeader::kSize> AtomHeader::encode() const {
  std::array<uint8_t, kSize> out{};  // the reserved tail stays zero
  WordWriter w{out.data()};
  // This order is the layout on the stream and must match the list in decode().
  for (uint32_t v :
       {magic, magicComplement, kind, kindComplement, version, headerSize, mode, tag1, tag2, payloadLength})
    w.u32(v);
  return out;
}

AtomHeader AtomHeader::decode(std::span<const uint8_t, kSize> bytes) {
  WordReader r{bytes.data()};
  AtomHeader h;
  // Every default is overwritten, the magic words included, so the validity check sees what the
  // stream held.
  for (uint32_t* field : {&h.magic, &h.magicComplement, &h.kind, &h.kindComplement, &h.version, &h.headerSize, &h.mode,
                          &h.tag1, &h.tag2, &h.payloadLength})
    *field = r.u32();
  return h;
}

std::array<uint8_t, AtomTrailer::kSize> AtomTrailer::encode() const {
  std::array<uint8_t, kSize> out{};
  WordWriter w{out.data()};
  w.u32(magic);
  w.u32(magicComplement);
  w.u32(trailerVersion);
  // A zero word that puts the marker at offset 16.
  w.u32(0);
  w.u64(writeMarker);
  return out;
}

AtomTrailer AtomTrailer::decode(std::span<const uint8_t, kSize> bytes) {
  WordReader r{bytes.data()};
  AtomTrailer t;
  t.magic = r.u32();
  t.magicComplement = r.u32();
  t.trailerVersion = r.u32();
  // Steps over that word; without this the marker would be read four bytes too early.
  r.u32();
  t.writeMarker = r.u64();
  return t;
}

}  // namespace ha
