// labels: unit parser
// Payload formats: which format a reply gets, and how each request format decodes.
#include <gtest/gtest.h>

#include <cstring>

#include "base/errors.h"
#include "base/plist.h"
#include "net/payload_formats.h"
#include "support/shared_reference_list.h"

namespace ha {
namespace {

// Sends values through the payload encoder and decoder and checks the format code chosen, the
// value that comes back and the flags that go with it. The reply tests are tables of cases handed
// to expectReply, which encodes each result and decodes it again under the format the encoder
// named. The request tests start from encoded bytes and cover size limits, the memory budget and
// payloads that must not decode. This cipher is shared by both directions, since a payload only
// decodes under the seed it was enciphered with.
const VLBGeneralCipher kCipher("seed for the payload tests");

// Mixes a string, raw bytes and an integer of 2^40, which does not fit in 32 bits, so a round trip
// that narrows numbers or confuses data with text fails the comparison.
Value sampleDictionary() {
  Value d = Value::dictionary();
  d.set("name", Value("Macintosh HD"));
  d.set("size", Value(int64_t(1) << 40));
  d.set("blob", Value::data(Bytes{0, 1, 2, 3}));
  return d;
}

// One reply to encode: the first fields after the name are what the encoder is given, and format
// is the code it must choose. The request for enciphering or compression may go unheeded, as it
// does for a null result.
struct ReplyCase {
  const char* name;
  Value result;
  bool enciphered;
  SerializationMode mode;
  CompressionMode compression;
  FourCC format;
};

// Encodes the case, then decodes the payload with the format taken from the reply, not from the
// table, so the code and the bytes must agree with each other as well. The failing ASSERT leaves
// only this function, and the caller's loop goes on to the next case.
void expectReply(const ReplyCase& c) {
  SCOPED_TRACE(c.name);
  const EncodedReply reply = encodeReplyPayload(c.result, c.enciphered, c.mode, c.compression, &kCipher);
  EXPECT_EQ(reply.format.str(), c.format.str());
  EXPECT_EQ(reply.resultCode, 0);
  const DecodedPayload back = decodePayload(reply.format, reply.payload(), &kCipher, 1 << 20);
  // A null result has no bytes to decode, so the decoder gives no value either; that is the
  // expected outcome here, not a failure.
  if (c.result.isNull()) {
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_FALSE(back.value);
  } else {
    ASSERT_TRUE(back.value);
    EXPECT_TRUE(back.value->isEqual(c.result)) << back.value->describe();
  }
  // A null reply is never marked as enciphered, even when enciphering was asked for.
  EXPECT_EQ(back.enciphered, c.enciphered && !c.result.isNull());
}

TEST(ReplyFormat, RawPropertyListAndNullReplies) {
  const Value dict = sampleDictionary();
  // Sizes 255 and 511 lie one byte below where zlib and LZ4 begin, so both stay raw. Where
  // enciphering and compression are both asked for, enciphering wins and the payload is not
  // compressed.
  const ReplyCase cases[] = {
      {"nil, plain", Value(), false, SerializationMode::BinaryPropertyList, CompressionMode::None, kFormatNull},
      {"nil, enciphered, zlib", Value(), true, SerializationMode::Archive, CompressionMode::ZLib, kFormatNull},
      {"nil, LZ4", Value(), false, SerializationMode::XMLPropertyList, CompressionMode::LZ4, kFormatNull},
      {"raw, no compression", Value::data(Bytes(5000, 1)), false, SerializationMode::Archive, CompressionMode::None,
       kFormatRaw},
      {"raw 255 under zlib", Value::data(Bytes(255, 1)), false, SerializationMode::Archive, CompressionMode::ZLib,
       kFormatRaw},
      {"raw 511 under LZ4", Value::data(Bytes(511, 1)), false, SerializationMode::Archive, CompressionMode::LZ4,
       kFormatRaw},
      {"raw, enciphered, zlib asked", Value::data(Bytes(4000, 1)), true, SerializationMode::Archive,
       CompressionMode::ZLib, kFormatRawEnciphered},
      {"binary list", dict, false, SerializationMode::BinaryPropertyList, CompressionMode::None, kFormatPropertyList},
      {"XML list", dict, false, SerializationMode::XMLPropertyList, CompressionMode::None, kFormatPropertyList},
      {"list, enciphered, LZ4 asked", dict, true, SerializationMode::BinaryPropertyList, CompressionMode::LZ4,
       kFormatPropertyListEnciphered},
  };
  for (const ReplyCase& c : cases) expectReply(c);
}

// The text alone has the given length, so the encoded list is longer than that whatever the format
// adds around it.
Value listOfAtLeast(size_t bytes) {
  Value d = Value::dictionary();
  d.set("text", Value(std::string(bytes, 'x')));
  return d;
}

TEST(ReplyFormat, CompressionThresholdsCountBytesBeforeCompression) {
  // A binary list of a dictionary with one string key adds a few dozen bytes around the text.
  const Value smallList = listOfAtLeast(100);
  // 600 bytes of text pass both thresholds, 256 for zlib and 512 for LZ4, so one list serves for
  // either. Raw data of 300 bytes falls between them and stays uncompressed under LZ4.
  const Value largeList = listOfAtLeast(600);
  const ReplyCase cases[] = {
      {"raw 256 under zlib", Value::data(Bytes(256, 1)), false, SerializationMode::Archive, CompressionMode::ZLib,
       kFormatRawZLib},
      {"raw 512 under LZ4", Value::data(Bytes(512, 1)), false, SerializationMode::Archive, CompressionMode::LZ4,
       kFormatRawLZ4},
      {"raw 300 under LZ4", Value::data(Bytes(300, 1)), false, SerializationMode::Archive, CompressionMode::LZ4,
       kFormatRaw},
      {"small list under zlib", smallList, false, SerializationMode::BinaryPropertyList, CompressionMode::ZLib,
       kFormatPropertyList},
      {"large list under zlib", largeList, false, SerializationMode::BinaryPropertyList, CompressionMode::ZLib,
       kFormatPropertyListZLib},
      {"large XML list under LZ4", largeList, false, SerializationMode::XMLPropertyList, CompressionMode::LZ4,
       kFormatPropertyListLZ4},
      {"large list, enciphered, zlib asked", largeList, true, SerializationMode::BinaryPropertyList,
       CompressionMode::ZLib, kFormatPropertyListEnciphered},
  };
  for (const ReplyCase& c : cases) expectReply(c);
}

TEST(ReplyFormat, ArchiveModeReplies) {
  const Value dict = sampleDictionary();
  const Value largeList = listOfAtLeast(600);
  // The sample dictionary's archive is expected to stay below the LZ4 threshold and so keeps the
  // plain format, while the 600-byte text is compressed under either method.
  const ReplyCase cases[] = {
      {"archive", dict, false, SerializationMode::Archive, CompressionMode::None, kFormatArchive},
      {"archive, enciphered, zlib asked", largeList, true, SerializationMode::Archive, CompressionMode::ZLib,
       kFormatArchiveEnciphered},
      {"small archive under LZ4", dict, false, SerializationMode::Archive, CompressionMode::LZ4, kFormatArchive},
      {"large archive under zlib", largeList, false, SerializationMode::Archive, CompressionMode::ZLib,
       kFormatArchiveZLib},
      {"large archive under LZ4", largeList, false, SerializationMode::Archive, CompressionMode::LZ4,
       kFormatArchiveLZ4},
  };
  for (const ReplyCase& c : cases) expectReply(c);
}

TEST(RequestFormat, CompressedPayloadMayNotExpandBeyondTheReadLimit) {
  const Bytes plain(5000, 7);
  for (FourCC format : {kFormatRawZLib, kFormatRawLZ4}) {
    SCOPED_TRACE(format.str());
    // No cipher is needed, as neither format is enciphered.
    const Bytes block = *encodePayloadInFormat(format, Value::data(plain), nullptr);
    // The limit is inclusive and counts expanded bytes: 5000 of them pass at 5000 and fail at
    // 4999, however small the block itself is.
    EXPECT_TRUE(decodePayload(format, block, nullptr, 5000).value);
    EXPECT_FALSE(decodePayload(format, block, nullptr, 4999).value);
  }
  // Either block kind decodes under either format name.
  const Bytes zlibBlock = *encodePayloadInFormat(kFormatRawZLib, Value::data(plain), nullptr);
  EXPECT_TRUE(decodePayload(kFormatRawLZ4, zlibBlock, nullptr, 5000).value);
}

// Decoded under a share of a 64 MiB budget, a list of shared references stops in every wrap
// when the budget has no more to give, says so, and gives everything back; an ordinary list of 40 MiB
// grows its share as it needs.
TEST(RequestFormat, WhatDecodingBuildsCountsAgainstItsShareOfTheBudget) {
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  DecodeBudget budget(64 * kMiB);
  // Half a million references to a string of 1,000 bytes.
  const Value shared = Value::data(test::sharedReferenceList(1000, 500000));
  const struct {
    FourCC format;
    // Wrapping the ready-made list as raw bytes compresses or enciphers it without building its
    // values first; the bytes are then decoded under the matching property-list format.
    FourCC wrapping;  // the same wrap of raw bytes
  } cases[] = {
      {kFormatPropertyList, kFormatRaw},
      {kFormatPropertyListZLib, kFormatRawZLib},
      {kFormatPropertyListLZ4, kFormatRawLZ4},
      {kFormatPropertyListEnciphered, kFormatRawEnciphered},
  };
  for (const auto& [format, wrapping] : cases) {
    SCOPED_TRACE(format.str());
    const std::optional<Bytes> payload = encodePayloadInFormat(wrapping, shared, &kCipher);
    ASSERT_TRUE(payload);
    // The payload is under 1 MiB, yet its values would come to 500,000 times 1,000 bytes, far
    // above the budget of 67,108,864. The refusal therefore has to come from counting what
    // decoding builds, not from the payload's size.
    ASSERT_LT(payload->size(), kMiB);
    const std::optional<uint64_t> cost = decodingCost(format, *payload, 64 * kMiB);
    ASSERT_TRUE(cost);
    // The share starts at the estimated cost and is passed to decodePayload, which can enlarge it
    // while values are built.
    auto share = budget.take(*cost, std::chrono::steady_clock::now());
    ASSERT_TRUE(share);
    const DecodedPayload decoded = decodePayload(format, *payload, &kCipher, 64 * kMiB, &*share);
    EXPECT_FALSE(decoded.value);
    EXPECT_TRUE(decoded.tooLarge);
    EXPECT_LE(share->bytes(), 64 * kMiB);
    // Ending the share is what returns its bytes, so this must come before the check that nothing
    // is in use.
    share.reset();
    EXPECT_EQ(budget.inUse(), 0u);
  }
  // 40,000 strings of 1,000 bytes make 40,000,000 bytes of text, which fits in the budget though
  // it compresses to far less.
  const Value ordinary = Value::array(Value::Array(40000, Value(std::string(1000, 'o'))));
  const std::optional<Bytes> list = encodePayloadInFormat(kFormatPropertyListZLib, ordinary, &kCipher);
  ASSERT_TRUE(list);
  auto share = budget.take(*decodingCost(kFormatPropertyListZLib, *list, 64 * kMiB), std::chrono::steady_clock::now());
  ASSERT_TRUE(share);
  // Read before decoding, because the share is changed in place and the last check compares
  // against its starting size.
  const uint64_t taken = share->bytes();
  const DecodedPayload decoded = decodePayload(kFormatPropertyListZLib, *list, &kCipher, 64 * kMiB, &*share);
  ASSERT_TRUE(decoded.value);
  EXPECT_FALSE(decoded.tooLarge);
  EXPECT_TRUE(decoded.value->isEqual(ordinary));
  EXPECT_GT(share->bytes(), taken) << "the share grew to hold the values";
}

TEST(ReplyFormat, PropertyListFormFollowsTheMode) {
  const Value dict = sampleDictionary();
  auto binary = encodeReplyPayload(dict, false, SerializationMode::BinaryPropertyList, CompressionMode::None, nullptr);
  auto xml = encodeReplyPayload(dict, false, SerializationMode::XMLPropertyList, CompressionMode::None, nullptr);
  // Makes sure there are eight bytes to compare; a shorter payload ends the test here instead of
  // being read past its end.
  ASSERT_GE(binary.payload().size(), 8u);
  EXPECT_EQ(0, std::memcmp(binary.payload().data(), "bplist00", 8));
  EXPECT_EQ(0, std::memcmp(xml.payload().data(), "<?xml", 5));
}

TEST(ReplyFormat, UnserializableResultIsAnErrorNotAnEmptySuccess) {
  // A URL is no property-list type.
  const EncodedReply reply = encodeReplyPayload(Value::url("file:///"), false, SerializationMode::BinaryPropertyList,
                                                CompressionMode::None, nullptr);
  // The format still names a property list, so a caller can tell this failure from a null reply
  // only by the result code.
  EXPECT_EQ(reply.format, kFormatPropertyList);
  EXPECT_TRUE(reply.payload().empty());
  EXPECT_EQ(reply.resultCode, kParamErr);
}

TEST(RequestFormat, DecodingFailuresYieldNoArguments) {
  const Bytes list = *writePropertyList(sampleDictionary(), PlistFormat::Binary);
  const Bytes enciphered = *kCipher.encryptData(list);
  // The last field is what the decoder must report about enciphering. It follows the format code,
  // not success: the enciphered list without a cipher gives no value but is still reported as
  // enciphered.
  struct Case {
    const char* name;
    FourCC format;
    Bytes payload;
    const VLBGeneralCipher* cipher;
    bool decodes;
    bool enciphered;
  } cases[] = {
      {"plst", kFormatPropertyList, list, nullptr, true, false},
      {"plsX", kFormatPropertyListEnciphered, enciphered, &kCipher, true, true},
      {"plsX without a cipher", kFormatPropertyListEnciphered, enciphered, nullptr, false, true},
      {"plsX under another seed", kFormatPropertyListEnciphered, *VLBGeneralCipher("other").encryptData(list), &kCipher,
       false, true},
      {"plsX cut short", kFormatPropertyListEnciphered, Bytes(enciphered.begin(), enciphered.end() - 3), &kCipher,
       false, true},
      {"plst truncated", kFormatPropertyList, Bytes(list.begin(), list.begin() + 20), nullptr, false, false},
      {"null with bytes", kFormatNull, list, nullptr, false, false},
      {"unknown format", FourCC("what"), list, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedPayload decoded = decodePayload(c.format, c.payload, c.cipher, 1 << 20);
    EXPECT_EQ(decoded.value.has_value(), c.decodes);
    // The value may only be dereferenced for cases that are meant to decode; the others hold none.
    if (c.decodes) {
      EXPECT_EQ(*decoded.value, sampleDictionary());
    }
    EXPECT_EQ(decoded.enciphered, c.enciphered);
  }
  // Raw enciphered data comes back as the plain bytes themselves, and two of them are well within
  // the limit of 10.
  const DecodedPayload raw = decodePayload(kFormatRawEnciphered, *kCipher.encryptData(Bytes{9, 8}), &kCipher, 10);
  ASSERT_TRUE(raw.value);
  EXPECT_EQ(raw.value->dataValue(), Bytes({9, 8}));
}

}  // namespace
}  // namespace ha
