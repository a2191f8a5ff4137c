/*
 * Converts between values and payload bytes by splitting each format code into a body (how the
 * value is serialized) and a wrap (what is done to the serialized bytes). Decoding undoes the wrap
 * and then reads the body; encoding goes the other way round. A caller with a decoding budget asks
 * decodingCost() first and hands the share it took to decodePayload(), which charges the values
 * built while parsing against it. Apart from constant tables, nothing is kept between calls.
 */
#include "net/payload_formats.h"

#include "base/archive/sequential_archive.h"
#include "base/build_allowance.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "base/general_codec.h"
#include "base/plist.h"

namespace ha {

namespace {

enum class Body { Raw, PropertyList, Archive, None };
// The order is also the index into the tables of formatOf(): Enciphered is 1, so an archive with
// it gives kArchive[1]. A new or moved entry needs the same change in all three tables.
enum class Wrap { Plain, Enciphered, ZLib, LZ4 };

struct FormatParts {
  // These defaults are what partsOf() answers for a format without a row in its table, which
  // includes kFormatNull.
  Body body = Body::None;
  Wrap wrap = Wrap::Plain;
};

FormatParts partsOf(FourCC format) {
  static const struct {
    FourCC format;
    FormatParts parts;
  } kTable[] = {
      {kFormatArchive, {Body::Archive, Wrap::Plain}},
      {kFormatArchiveEnciphered, {Body::Archive, Wrap::Enciphered}},
      {kFormatArchiveZLib, {Body::Archive, Wrap::ZLib}},
      {kFormatArchiveLZ4, {Body::Archive, Wrap::LZ4}},
      {kFormatPropertyList, {Body::PropertyList, Wrap::Plain}},
      {kFormatPropertyListEnciphered, {Body::PropertyList, Wrap::Enciphered}},
      {kFormatPropertyListZLib, {Body::PropertyList, Wrap::ZLib}},
      {kFormatPropertyListLZ4, {Body::PropertyList, Wrap::LZ4}},
      {kFormatRaw, {Body::Raw, Wrap::Plain}},
      {kFormatRawEnciphered, {Body::Raw, Wrap::Enciphered}},
      {kFormatRawZLib, {Body::Raw, Wrap::ZLib}},
      {kFormatRawLZ4, {Body::Raw, Wrap::LZ4}},
  };
  for (const auto& row : kTable) {
    if (row.format == format) return row.parts;
  }
  return {};
}

FourCC formatOf(Body body, Wrap wrap) {
  static const FourCC kArchive[] = {kFormatArchive, kFormatArchiveEnciphered, kFormatArchiveZLib, kFormatArchiveLZ4};
  static const FourCC kList[] = {kFormatPropertyList, kFormatPropertyListEnciphered, kFormatPropertyListZLib,
                                 kFormatPropertyListLZ4};
  static const FourCC kRawFormats[] = {kFormatRaw, kFormatRawEnciphered, kFormatRawZLib, kFormatRawLZ4};
  const size_t i = size_t(wrap);
  switch (body) {
    case Body::Archive:
      return kArchive[i];
    case Body::PropertyList:
      return kList[i];
    case Body::Raw:
      return kRawFormats[i];
    case Body::None:
      break;
  }
  return kFormatNull;
}

std::optional<Bytes> unwrap(Wrap wrap, std::span<const uint8_t> payload, const VLBGeneralCipher* cipher,
                            size_t maxDecodedSize) {
  switch (wrap) {
    case Wrap::Plain:
      return Bytes(payload.begin(), payload.end());  // callers holding a buffer move it instead
    case Wrap::Enciphered:
      if (!cipher) return std::nullopt;
      return cipher->decryptData(payload);
    case Wrap::ZLib:
    case Wrap::LZ4:
      // Any block kind decodes, whatever the format named; the declared size is checked
      // against the limit before anything is allocated.
      return VLBGeneralCodec().deCompressData(payload, maxDecodedSize);
  }
  return std::nullopt;
}

// `plain` has to stay an rvalue reference. Taken by value, the caller's bytes would be moved out
// at the call itself, and encodeReplyPayload() falls back on them when a codec fails.
std::optional<Bytes> wrapBytes(Wrap wrap, Bytes&& plain, const VLBGeneralCipher* cipher) {
  switch (wrap) {
    case Wrap::Plain:
      return std::move(plain);
    case Wrap::Enciphered:
      if (!cipher) return Bytes();  // no cipher enciphers to nothing
      return cipher->encryptData(plain);
    case Wrap::ZLib:
    case Wrap::LZ4: {
      auto codec = VLBGeneralCodec::initWithCompressionFormat(wrap == Wrap::ZLib ? VLBGeneralCodec::kZLib
                                                                                 : VLBGeneralCodec::kLZ4);
      if (!codec) return std::nullopt;
      return codec->compressData(plain);
    }
  }
  return std::nullopt;
}

// What a list or an archive may build under a share of which `held` bytes are taken by the
// bytes it is read from; the share grows while the budget has room.
BuildAllowance* allowUnder(std::optional<BuildAllowance>& allowance, DecodeBudget::Share* share, uint64_t held) {
  if (!share) return nullptr;
  // The min keeps the unsigned subtraction from wrapping: a share of 300 bytes with 100 held
  // leaves 200 to build with, and a share of 100 with 300 held leaves 0 instead of a huge number.
  // The allowance is stored in the caller's optional, so the returned pointer is good for as long
  // as that lives.
  allowance.emplace(share->bytes() - std::min(share->bytes(), held),
                    [share](uint64_t more) { return share->grow(more); });
  return &*allowance;
}

// `held`: the bytes of `bytes` that were decoded under the share (none when they are the
// received payload itself).
void deserialize(Body body, Bytes&& bytes, uint64_t held, DecodeBudget::Share* share, DecodedPayload& out) {
  std::optional<BuildAllowance> allowance;
  // Raw bytes build no further values, so they get no allowance and `tooLarge` stays false for
  // them.
  BuildAllowance* const charged = body == Body::Raw ? nullptr : allowUnder(allowance, share, held);
  switch (body) {
    case Body::Raw:
      out.value = Value::data(std::move(bytes));
      break;
    case Body::PropertyList: {
      PlistReadLimits limits;
      limits.allowance = charged;
      out.value = parsePropertyList(bytes, nullptr, nullptr, limits);
      break;
    }
    case Body::Archive: {
      ArchiveLimits limits;
      limits.allowance = charged;
      out.value = unarchiveSequential(bytes, nullptr, limits);
      break;
    }
    case Body::None:
      break;
  }
  // Reported apart from a missing value, so that running out of budget can be told from malformed
  // input.
  out.tooLarge = charged && charged->exhausted();
}

std::optional<Bytes> serialize(Body body, const Value& value, bool xml, std::string* error) {
  switch (body) {
    case Body::Raw:
      // Only data values fit the raw body; any other value gives nothing and leaves `error`
      // untouched.
      if (!value.isData()) return std::nullopt;
      return value.dataValue();
    case Body::PropertyList:
      return writePropertyList(value, xml ? PlistFormat::XML : PlistFormat::Binary, error);
    case Body::Archive:
      return archiveSequential(value, error);
    case Body::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> decodingCost(FourCC format, std::span<const uint8_t> payload, size_t maxDecodedSize) {
  // A parsed list or archive holds its values beside the decoded bytes until the parse
  // ends: the share starts at three times their size and grows from there as needed.
  constexpr uint64_t kParsedCostFactor = 4;
  const FormatParts parts = partsOf(format);
  if (parts.body == Body::None) return std::nullopt;
  // An enciphered list of 1000 bytes costs 2000: decodePayload() then counts the deciphered copy
  // as held, which leaves about 1000 for values. A plain list of 1000 bytes costs 1000, with
  // nothing counted as held.
  if (parts.wrap == Wrap::Plain || parts.wrap == Wrap::Enciphered) {
    if (parts.body == Body::Raw) return std::nullopt;
    // The received bytes are held already; a deciphered copy sits beside them.
    return uint64_t(payload.size()) * (parts.wrap == Wrap::Enciphered ? 2 : 1);
  }
  const std::optional<uint32_t> declared = VLBGeneralCodec::declaredLength(payload);
  if (!declared || *declared > maxDecodedSize) return std::nullopt;
  // A list that declares 1000 decoded bytes costs 4000: 1000 for those bytes and 3000 left by
  // allowUnder() for the values. The factor is 64 bits wide, so four times a 32-bit length cannot
  // overflow.
  return parts.body == Body::Raw ? uint64_t(*declared) : kParsedCostFactor * *declared;
}

std::optional<uint64_t> decodingCost(FourCC format, const ReceivedPayload& payload, size_t maxDecodedSize) {
  if (!payload.split()) return decodingCost(format, std::span<const uint8_t>(payload.whole), maxDecodedSize);
  // The data object is left out of the sum: with a head of 60 bytes and a tail of 40 the cost is
  // 100, however large the object between them is.
  return uint64_t(payload.head.size() + payload.tail.size());
}

DecodedPayload decodePayload(FourCC format, std::span<const uint8_t> payload, const VLBGeneralCipher* cipher,
                             size_t maxDecodedSize, DecodeBudget::Share* share) {
  DecodedPayload out;
  const FormatParts parts = partsOf(format);
  // Set before anything is unwrapped, so it holds even when deciphering fails.
  out.enciphered = parts.wrap == Wrap::Enciphered && parts.body != Body::None;
  if (parts.body == Body::None) return out;
  auto plain = unwrap(parts.wrap, payload, cipher, maxDecodedSize);
  if (!plain) return out;
  const uint64_t held = parts.wrap == Wrap::Plain ? 0 : plain->size();
  deserialize(parts.body, std::move(*plain), held, share, out);
  return out;
}

DecodedPayload decodePayload(FourCC format, Bytes&& payload, const VLBGeneralCipher* cipher, size_t maxDecodedSize,
                             DecodeBudget::Share* share) {
  const FormatParts parts = partsOf(format);
  // Only a plain wrap can pass its buffer on as it is. The others decode into a new buffer, so the
  // overload for spans serves them just as well.
  if (parts.wrap != Wrap::Plain || parts.body == Body::None) {
    return decodePayload(format, std::span<const uint8_t>(payload), cipher, maxDecodedSize, share);
  }
  DecodedPayload out;
  deserialize(parts.body, std::move(payload), 0, share, out);
  return out;
}

DecodedPayload decodePayload(FourCC format, ReceivedPayload&& payload, const VLBGeneralCipher* cipher,
                             size_t maxDecodedSize, DecodeBudget::Share* share) {
  if (payload.split()) {
    const FormatParts parts = partsOf(format);
    // The data object can be used in place only when the bytes around it are readable as they
    // stand, which rules out the enciphered and compressed wraps.
    if (parts.wrap == Wrap::Plain && parts.body == Body::PropertyList) {
      DecodedPayload out;
      std::optional<BuildAllowance> allowance;
      PlistReadLimits limits;
      limits.allowance = allowUnder(allowance, share, 0);
      // The three pieces are not moved from here, because join() still has to assemble them when
      // this parse fails.
      out.value = parseBinaryPropertyListAroundData(payload.head, payload.data, payload.tail, nullptr, limits);
      out.tooLarge = allowance && allowance->exhausted();
      // A parse that merely failed goes on to the joined payload. One that used up its allowance
      // ends here, as a second attempt would build the same values again.
      if (out.value || out.tooLarge) return out;
    }
    payload.join();
  }
  return decodePayload(format, std::move(payload.whole), cipher, maxDecodedSize, share);
}

std::optional<Bytes> encodePayloadInFormat(FourCC format, const Value& value, const VLBGeneralCipher* cipher,
                                           bool xmlPropertyList) {
  // Has to come before partsOf(), which answers Body::None both for "null" and for an unknown
  // format: the first is a success with no bytes, whatever the value, the second a failure.
  if (format == kFormatNull) return Bytes();
  const FormatParts parts = partsOf(format);
  if (parts.body == Body::None) return std::nullopt;
  auto plain = serialize(parts.body, value, xmlPropertyList, nullptr);
  if (!plain) return std::nullopt;
  return wrapBytes(parts.wrap, std::move(*plain), cipher);
}

EncodedReply encodeReplyPayload(const Value& result, bool requestEnciphered, SerializationMode mode,
                                CompressionMode compression, const VLBGeneralCipher* cipher) {
  EncodedReply reply;
  if (result.isNull()) {
    reply.format = kFormatNull;
    return reply;
  }
  // The type of the result outranks the mode: data goes raw even in archive mode. Every mode but
  // Archive shares the property list body, and XML differs only in the flag passed to serialize().
  const Body body = result.isData()                      ? Body::Raw
                    : mode == SerializationMode::Archive ? Body::Archive
                                                         : Body::PropertyList;
  const size_t rawSize = result.dataSize();
  // Decided from the size alone, before serialize() would copy the bytes. The conditions must
  // match the choice of wrap further down: in ZLib mode 255 raw bytes go out as they are, while
  // 256 go on to be compressed.
  const bool rawPlain = body == Body::Raw && !requestEnciphered &&
                        !(compression == CompressionMode::ZLib && rawSize >= kZLibReplyThreshold) &&
                        !(compression == CompressionMode::LZ4 && rawSize >= kLZ4ReplyThreshold);
  if (rawPlain) {
    // Raw bytes that go out as they are: the reply shares the result's bytes.
    reply.format = kFormatRaw;
    if (result.dataIsMadeOnDemand()) {
      reply.madeOnDemand = result;
    } else {
      reply.shared = result.sharedData();
    }
    return reply;
  }
  std::string error;
  auto serialized = serialize(body, result, mode == SerializationMode::XMLPropertyList, &error);

  // Enciphering is chosen first and shuts compression out. Otherwise the serialized size decides:
  // in LZ4 mode a list of 511 bytes stays plain and one of 512 is compressed.
  Wrap wrap = Wrap::Plain;
  if (requestEnciphered) {
    wrap = Wrap::Enciphered;
  } else if (serialized && compression == CompressionMode::ZLib && serialized->size() >= kZLibReplyThreshold) {
    wrap = Wrap::ZLib;
  } else if (serialized && compression == CompressionMode::LZ4 && serialized->size() >= kLZ4ReplyThreshold) {
    wrap = Wrap::LZ4;
  }
  // Set before the check for failure, so that an error reply and its log line still name the
  // chosen format.
  reply.format = formatOf(body, wrap);
  if (!serialized) {
    logError("Cannot serialize the reply as %s: %s", reply.format.str().c_str(), error.c_str());
    reply.resultCode = kParamErr;
    return reply;
  }
  std::optional<Bytes> wrapped;
  if (wrap == Wrap::Plain) {
    wrapped = std::move(serialized);
  } else {
    wrapped = wrapBytes(wrap, std::move(*serialized), cipher);
    if (!wrapped && wrap != Wrap::Enciphered) {
      // The codec failed: the reply goes uncompressed rather than empty (only the plain
      // wrap takes the bytes over, so they are still here).
      reply.format = formatOf(body, Wrap::Plain);
      wrapped = std::move(serialized);
    }
  }
  // Only a failed encipherment gets here: a plain wrap has its bytes, and a failed codec was
  // replaced by the uncompressed bytes above.
  if (!wrapped) {
    logError("Cannot encipher the reply as %s", reply.format.str().c_str());
    reply.resultCode = kParamErr;
    return reply;
  }
  reply.owned = std::move(*wrapped);
  return reply;
}

}  // namespace ha
