// labels: unit parser
// The header codec against an independent one (Python struct '<16I'), and the request
// flags' meaning.
#include <gtest/gtest.h>

#include <cstring>

#include "../base/python_oracle.h"
#include "net/datagram_header.h"

namespace ha {
namespace {

// Checks the header codec in both directions: a sample header is encoded, written as lower-case
// hex and compared with what the Python script packs, then the same bytes are unpacked by the
// script and decoded by the codec. Two more tests need no script: one looks at fixed byte offsets,
// the other runs flag words through the functions that turn them into modes.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Gives each field a different value, so that two fields swapped by the codec show up in the
// comparison. The error code is negative to exercise the sign, and totalLength 0x00100040 is 64
// header bytes plus 1,048,576.
DatagramHeader sampleHeader() {
  DatagramHeader h;
  h.headerChecksum = 0x01020304;
  h.headerSize = 64;
  h.flags = 0x302;
  h.totalLength = 0x00100040;
  h.creatorCode = FourCC("QXCL");
  h.typeCode = FourCC("CREQ");
  h.transactionID = 0xFEDCBA98;
  h.dataChecksum = 0x0A0B0C0D;
  h.dataFormat = FourCC("arcZ");
  h.errCode = -50;
  h.auxData = FourCC("LOGN").value;
  return h;
}

TEST(DatagramHeader, AgreesWithStructOnEveryField) {
  const DatagramHeader h = sampleHeader();
  const auto ours = h.encode();
  const std::string theirs = test::runOracleLine(
      "../net/header_oracle.py",
      {"pack", std::to_string(h.headerChecksum), std::to_string(h.headerSize), std::to_string(h.flags),
       std::to_string(h.totalLength), "QXCL", "CREQ", std::to_string(h.transactionID), std::to_string(h.dataChecksum),
       "arcZ", std::to_string(h.errCode), "LOGN"});
  EXPECT_EQ(hex(ours), theirs);

  // Unpacking names the values one by one, so a failure here shows which field is wrong, where the
  // hex comparison only shows two long strings.
  const auto fields = test::runOracle("../net/header_oracle.py", {"unpack", hex(ours)});
  const std::vector<std::string> expected = {std::to_string(h.headerChecksum),
                                             "64",
                                             std::to_string(h.flags),
                                             std::to_string(h.totalLength),
                                             "QXCL",
                                             "CREQ",
                                             std::to_string(h.transactionID),
                                             std::to_string(h.dataChecksum),
                                             "arcZ",
                                             "-50",
                                             "LOGN"};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(DatagramHeader::decode(ours), h);
}

TEST(DatagramHeader, FourCharacterCodesAppearReversedOnTheWire) {
  DatagramHeader h;
  h.typeCode = kRequestTypeCode;
  h.creatorCode = kServerCreatorCode;
  const auto bytes = h.encode();
  // With four-byte words the creator code is the fifth, at offset 16, and the type code the sixth,
  // at 20.
  EXPECT_EQ(0, std::memcmp(&bytes[20], "QERC", 4));
  EXPECT_EQ(0, std::memcmp(&bytes[16], "VSXQ", 4));
  // The eleven fields end at byte 44, which leaves five unused words up to 64.
  for (size_t i = 44; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
}

// 0x1 picks a property list over an archive, and 0x2 then picks XML. So 0x301 gives a binary list,
// as 0x2 is clear, and LZ4, though the bits for both compressions are set.
TEST(DatagramHeader, FlagsSelectSerializationAndCompression) {
  struct Case {
    uint32_t flags;
    SerializationMode mode;
    CompressionMode compression;
  } cases[] = {
      {0x0, SerializationMode::Archive, CompressionMode::None},
      {0x2, SerializationMode::Archive, CompressionMode::None},  // XML means nothing without 0x1
      {0x1, SerializationMode::BinaryPropertyList, CompressionMode::None},
      {0x3, SerializationMode::XMLPropertyList, CompressionMode::None},
      {0x200, SerializationMode::Archive, CompressionMode::ZLib},
      {0x100, SerializationMode::Archive, CompressionMode::LZ4},
      {0x301, SerializationMode::BinaryPropertyList, CompressionMode::LZ4},  // LZ4 wins
      {0xFFFF0400, SerializationMode::Archive, CompressionMode::None},       // other bits ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serializationModeForFlags(c.flags), c.mode) << std::hex << c.flags;
    EXPECT_EQ(compressionModeForFlags(c.flags), c.compression) << std::hex << c.flags;
  }
}

}  // namespace
}  // namespace ha
