/*
 * Converts the datagram header between its struct and its 64 wire bytes, and request flags to and
 * from the modes they select. Encoding and decoding go word by word through one pair of
 * little-endian helpers, so the offsets in both must stay in step. Values pass through unchecked:
 * judging sizes, checksums and codes is left to the caller.
 */
#include "net/datagram_header.h"

namespace ha {

namespace {

// Shifts rather than a memory copy keep the wire order independent of the host's: 0x00000140 goes
// out as the bytes 40 01 00 00.
void putWord(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
  at[2] = uint8_t(value >> 16);
  at[3] = uint8_t(value >> 24);
}

uint32_t getWord(const uint8_t* at) {
  return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

}  // namespace

std::array<uint8_t, kDatagramHeaderSize> DatagramHeader::encode() const {
  // Zero-filled, so the reserved bytes 44 to 63 need no write of their own.
  std::array<uint8_t, kDatagramHeaderSize> out{};
  putWord(&out[0], headerChecksum);
  putWord(&out[4], headerSize);
  putWord(&out[8], flags);
  putWord(&out[12], totalLength);
  putWord(&out[16], creatorCode.value);
  putWord(&out[20], typeCode.value);
  putWord(&out[24], transactionID);
  putWord(&out[28], dataChecksum);
  putWord(&out[32], dataFormat.value);
  putWord(&out[36], uint32_t(errCode));
  putWord(&out[40], auxData);
  return out;
}

DatagramHeader DatagramHeader::decode(std::span<const uint8_t, kDatagramHeaderSize> bytes) {
  DatagramHeader h;
  const uint8_t* b = bytes.data();
  h.headerChecksum = getWord(b);
  h.headerSize = getWord(b + 4);
  h.flags = getWord(b + 8);
  h.totalLength = getWord(b + 12);
  h.creatorCode = FourCC(getWord(b + 16));
  h.typeCode = FourCC(getWord(b + 20));
  h.transactionID = getWord(b + 24);
  h.dataChecksum = getWord(b + 28);
  h.dataFormat = FourCC(getWord(b + 32));
  // The cast undoes the one in encode, so negative codes survive: -1 travels as four FF bytes.
  h.errCode = int32_t(getWord(b + 36));
  h.auxData = getWord(b + 40);
  return h;
}

SerializationMode serializationModeForFlags(uint32_t flags) {
  // Tested first because the XML bit counts only beside the property list bit: flags 0x2 alone
  // still mean an archive.
  if (!(flags & kDatagramFlagPropertyList)) return SerializationMode::Archive;
  return (flags & kDatagramFlagXML) ? SerializationMode::XMLPropertyList : SerializationMode::BinaryPropertyList;
}

CompressionMode compressionModeForFlags(uint32_t flags) {
  if (flags & kDatagramFlagLZ4) return CompressionMode::LZ4;
  if (flags & kDatagramFlagZLib) return CompressionMode::ZLib;
  return CompressionMode::None;
}

uint32_t requestFlagsFor(SerializationMode mode, CompressionMode compression) {
  uint32_t flags = 0;
  if (mode == SerializationMode::BinaryPropertyList) flags |= kDatagramFlagPropertyList;
  if (mode == SerializationMode::XMLPropertyList) flags |= kDatagramFlagPropertyList | kDatagramFlagXML;
  if (compression == CompressionMode::LZ4) flags |= kDatagramFlagLZ4;
  if (compression == CompressionMode::ZLib) flags |= kDatagramFlagZLib;
  return flags;
}

}  // namespace ha
