#pragma once
// The 64-byte header in front of every datagram between client and agent: sixteen
// little-endian 32-bit words. Four-character codes travel as words too, so "CREQ" appears
// on the wire as the bytes "QERC".
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fourcc.h"

namespace ha {

inline constexpr size_t kDatagramHeaderSize = 64;

struct DatagramHeader {
  uint32_t headerChecksum = 0;
  uint32_t headerSize = kDatagramHeaderSize;
  uint32_t flags = 0;
  uint32_t totalLength = kDatagramHeaderSize;
  FourCC creatorCode;
  FourCC typeCode;
  uint32_t transactionID = 0;
  uint32_t dataChecksum = 0;
  FourCC dataFormat;
  int32_t errCode = 0;
  uint32_t auxData = 0;  // a request's command code
  // 20 reserved bytes follow: written as zero, ignored when read.

  std::array<uint8_t, kDatagramHeaderSize> encode() const;
  static DatagramHeader decode(std::span<const uint8_t, kDatagramHeaderSize> bytes);
  bool operator==(const DatagramHeader&) const = default;
};

// Creator and type codes of the two directions.
inline constexpr FourCC kClientCreatorCode("QXCL");
inline constexpr FourCC kRequestTypeCode("CREQ");
inline constexpr FourCC kServerCreatorCode("QXSV");
inline constexpr FourCC kReplyTypeCode("RESP");

// Request flags; other bits are ignored.
inline constexpr uint32_t kDatagramFlagPropertyList = 0x1;  // clear: sequential archive
inline constexpr uint32_t kDatagramFlagXML = 0x2;           // with 0x1: XML, else binary
inline constexpr uint32_t kDatagramFlagLZ4 = 0x100;         // wins over zlib
inline constexpr uint32_t kDatagramFlagZLib = 0x200;

// How the results of a request are serialized, and how its reply is compressed.
enum class SerializationMode : uint32_t { Archive = 0, BinaryPropertyList = 1, XMLPropertyList = 2 };
enum class CompressionMode : uint32_t { None = 0, LZ4 = 1, ZLib = 2 };

SerializationMode serializationModeForFlags(uint32_t flags);
CompressionMode compressionModeForFlags(uint32_t flags);
// The request flags that select the mode and the compression (the inverse of the two above).
uint32_t requestFlagsFor(SerializationMode mode, CompressionMode compression);

// Payload data formats.
inline constexpr FourCC kFormatArchive("arch");
inline constexpr FourCC kFormatArchiveEnciphered("arcX");
inline constexpr FourCC kFormatArchiveZLib("arcZ");
inline constexpr FourCC kFormatArchiveLZ4("arc4");
inline constexpr FourCC kFormatPropertyList("plst");
inline constexpr FourCC kFormatPropertyListEnciphered("plsX");
inline constexpr FourCC kFormatPropertyListZLib("plsZ");
inline constexpr FourCC kFormatPropertyListLZ4("pls4");
inline constexpr FourCC kFormatRaw("rawd");
inline constexpr FourCC kFormatRawEnciphered("rawX");
inline constexpr FourCC kFormatRawZLib("rawZ");
inline constexpr FourCC kFormatRawLZ4("raw4");
inline constexpr FourCC kFormatNull("null");

}  // namespace ha
