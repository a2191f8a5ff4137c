/*
 * Writes and reads atoms as a header, a payload and a trailer on a stream. Writing encodes the
 * payload first, because the header carries its final mode and length. Reading examines and checks
 * the header before consuming it, then takes the payload and trailer, and decodes the value last.
 * Two process-wide atomics supply the mode given to new atoms and the size limit applied to reads.
 */
#include "base/atom.h"

#include <atomic>
#include <string>

#include "base/atom_payload.h"
#include "base/console_log.h"

using ha::AtomCompression;
using ha::AtomHeader;
using ha::AtomTrailer;
using ha::Bytes;
using ha::Value;

namespace {

// Sampled when an atom is constructed, so a later change leaves existing atoms as they are.
std::atomic<uint32_t> gDefaultMode{uint32_t(ha::AtomSerialization::BinaryPropertyList)};
std::atomic<uint64_t> gMaxPayloadLength{VLBAtom::kDefaultMaxPayloadLength};

// Compression codes are compared as numbers on reading, so 0x40000000 and above are refused.
constexpr uint32_t kHighestKnownCompression = AtomCompression::kZLibBest;

// The one failure path of a read: the log line, the reason with the header's framing
// fields, and the stream's own state. No byte of the stream goes to the log.
std::nullopt_t readFailed(VLBGenericStreamProtocol& stream, const char* reason, const AtomHeader* header) {
  ha::logError("Could not instantiate VLBAtom. Stream is corrupt.");
  // Callers pass null until the header has passed its check, which keeps the fields of an invalid
  // header out of the log.
  if (header != nullptr) {
    ha::logf("VLBAtom: %s (mode 0x%08X, payload length %u)", reason, header->mode, header->payloadLength);
  } else {
    ha::logf("VLBAtom: %s", reason);
  }
  stream.dump();
  return std::nullopt;
}

bool writeAll(VLBGenericStreamProtocol& stream, std::span<const uint8_t> bytes) {
  // An atom without an object has no payload bytes, and this counts as success without a call to
  // the stream.
  return bytes.empty() || stream.writeData(bytes);
}

}  // namespace

VLBAtom::VLBAtom(Value object, uint32_t kind, uint32_t tag1, uint32_t tag2)
    : object_(std::move(object)), kind_(kind), tag1_(tag1), tag2_(tag2), mode_(defaultSerializedDataMode()) {}

uint32_t VLBAtom::defaultSerializedDataMode() { return gDefaultMode.load(); }
void VLBAtom::setDefaultSerializedDataMode(uint32_t mode) { gDefaultMode.store(mode); }
uint64_t VLBAtom::maxPayloadLength() { return gMaxPayloadLength.load(); }
void VLBAtom::setMaxPayloadLength(uint64_t bytes) { gMaxPayloadLength.store(bytes); }

bool VLBAtom::isEqualTo(const ha::Archivable& other) const {
  // An archivable of another type gives a null pointer here and compares unequal.
  const auto* o = dynamic_cast<const VLBAtom*>(&other);
  return o != nullptr && o->kind_ == kind_ && o->tag1_ == tag1_ && o->tag2_ == tag2_ && o->mode_ == mode_ &&
         o->object_.isEqual(object_);
}

// 0x66696C65 becomes 0x656C6966.
uint32_t VLBAtom::reverseFourBytes(uint32_t value) { return __builtin_bswap32(value); }

bool VLBAtom::isAtomHeaderValid(const AtomHeader& h) {
  // The ten 32-bit header words fill 40 bytes, which is the least size accepted; encode()
  // announces 52.
  return h.magic == AtomHeader::kMagic && h.magicComplement == ~AtomHeader::kMagic && h.kindComplement == ~h.kind &&
         h.version == AtomHeader::kVersion && h.headerSize >= 40;
}

bool VLBAtom::isAtomTrailerValid(const AtomTrailer& t) {
  return t.magic == AtomTrailer::kMagic && t.magicComplement == ~AtomTrailer::kMagic;
}

bool VLBAtom::writeToStream(VLBGenericStreamProtocol& stream) const {
  AtomTrailer trailer;
  // Taken before the first write, so it marks where the header starts; 0 stands for a stream
  // without a marker.
  trailer.writeMarker = stream.writeMarkerPosition().value_or(0);

  std::string error;
  std::optional<ha::AtomPayload> payload = ha::encodeAtomPayload(object_, mode_, &error);
  // The header holds the length in 32 bits. Both refusals come before the first write.
  if (!payload || payload->bytes.size() > UINT32_MAX) return false;

  AtomHeader header;
  header.kind = kind_;
  header.kindComplement = ~kind_;
  header.tag1 = tag1_;
  header.tag2 = tag2_;
  // The mode actually used can differ from mode_: data goes raw, and compression that gains
  // nothing is dropped. The reader decodes by this word, so it must describe the bytes as they
  // are.
  header.mode = payload->mode;
  header.payloadLength = uint32_t(payload->bytes.size());
  return writeAll(stream, header.encode()) && writeAll(stream, payload->bytes) && writeAll(stream, trailer.encode());
}

bool VLBAtom::writeAtomWithObject(const Value& object, uint32_t kind, uint32_t tag1, uint32_t tag2,
                                  VLBGenericStreamProtocol& stream) {
  return VLBAtom(object, kind, tag1, tag2).writeToStream(stream);
}

bool VLBAtom::writeAtomWithObject(const Value& object, uint32_t kind, uint32_t tag1, uint32_t tag2,
                                  VLBGenericStreamProtocol& stream, uint32_t compression) {
  VLBAtom atom(object, kind, tag1, tag2);
  // With a default of 0x20000002, passing kLZ4 gives 0x10000002 and passing 5 gives 2.
  uint32_t mode = atom.serializedDataMode() & ~AtomCompression::kMask;
  if (compression == AtomCompression::kLZ4 || compression == AtomCompression::kZLibFast ||
      compression == AtomCompression::kZLibBest)
    mode |= compression;
  atom.setSerializedDataMode(mode);
  return atom.writeToStream(stream);
}

std::optional<VLBAtom> VLBAtom::initFromStream(VLBGenericStreamProtocol& stream) {
  // Looked at, not taken: a stream that does not begin with an acceptable header stays as
  // it was.
  std::optional<Bytes> head = stream.examineDataOfSize(AtomHeader::kSize);
  if (!head) return readFailed(stream, "no header", nullptr);
  const AtomHeader header =
      AtomHeader::decode(std::span<const uint8_t, AtomHeader::kSize>(head->data(), AtomHeader::kSize));
  if (!isAtomHeaderValid(header)) return readFailed(stream, "invalid header", nullptr);
  // The length is checked while the header is still only examined, so an excessive one never leads
  // to a payload read.
  if (header.payloadLength > maxPayloadLength()) return readFailed(stream, "payload longer than allowed", &header);
  if ((header.mode & AtomCompression::kMask) > kHighestKnownCompression)
    return readFailed(stream, "unknown compression", &header);

  // The header was already decoded from the examined bytes; this read just moves the stream past
  // them.
  if (!stream.readDataOfSize(AtomHeader::kSize)) return readFailed(stream, "header vanished", &header);
  std::optional<Bytes> payload = header.payloadLength == 0 ? Bytes() : stream.readDataOfSize(header.payloadLength);
  if (!payload) return readFailed(stream, "payload missing", &header);
  std::optional<Bytes> tail = stream.readDataOfSize(AtomTrailer::kSize);
  if (!tail) return readFailed(stream, "trailer missing", &header);
  if (!isAtomTrailerValid(
          AtomTrailer::decode(std::span<const uint8_t, AtomTrailer::kSize>(tail->data(), AtomTrailer::kSize))))
    return readFailed(stream, "invalid trailer", &header);

  VLBAtom atom(Value(), header.kind, header.tag1, header.tag2);
  // The constructor filled in the current default, which has to give way to the mode the atom was
  // written with.
  atom.setSerializedDataMode(header.mode);
  // Decoding waits until the trailer has been checked, so an incomplete frame costs no
  // decompression. With length 0 the object stays null.
  if (header.payloadLength != 0) {
    std::string error;
    std::optional<Value> object = ha::decodeAtomPayload(*payload, header.mode, maxPayloadLength(), &error);
    // The whole atom has been consumed by now, so a decoding failure leaves the stream after the
    // trailer.
    if (!object) return readFailed(stream, error.c_str(), &header);
    atom.setRepresentedObject(std::move(*object));
  }
  return atom;
}
