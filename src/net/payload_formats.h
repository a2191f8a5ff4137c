#pragma once
// Datagram payloads in their data formats: raw bytes, property lists and sequential
// archives, each plain, enciphered with the payload cipher ("…X"), or in a zlib ("…Z") or
// LZ4 ("…4") codec block; "null" carries nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/decode_budget.h"
#include "base/fourcc.h"
#include "base/general_cipher.h"
#include "base/value.h"
#include "net/datagram_header.h"
#include "net/received_payload.h"

namespace ha {

// Sizes from which a reply is compressed, measured before compression.
inline constexpr size_t kZLibReplyThreshold = 256;
inline constexpr size_t kLZ4ReplyThreshold = 512;

struct DecodedPayload {
  // Nothing when the format carries no arguments or the payload could not be deciphered,
  // decompressed, unarchived or parsed.
  std::optional<Value> value;
  // The format was one of the "…X" ones, whatever deciphering produced.
  bool enciphered = false;
  // The property list or archive built more than the share it was decoded under could give:
  // decoding stopped there, and the request is too large.
  bool tooLarge = false;
};

// The value a payload carries. A compressed payload may not expand beyond `maxDecodedSize`
// bytes; a connection without a cipher deciphers to nothing. With a `share` of the decoding
// budget (taken for decodingCost()), the decoded bytes and every value a property list or an
// archive builds count against it, and the share grows while the budget has room; without
// one, the readers' own bounds by input size apply.
DecodedPayload decodePayload(FourCC format, std::span<const uint8_t> payload, const VLBGeneralCipher* cipher,
                             size_t maxDecodedSize, DecodeBudget::Share* share = nullptr);
// The same, taking the received buffer: raw bytes become the argument without a copy.
DecodedPayload decodePayload(FourCC format, Bytes&& payload, const VLBGeneralCipher* cipher, size_t maxDecodedSize,
                             DecodeBudget::Share* share = nullptr);
// The same for a payload read with a data object apart: that object is the data value the
// payload holds (not copied), once the parse confirms it; otherwise the payload is made
// whole and decoded as any other.
DecodedPayload decodePayload(FourCC format, ReceivedPayload&& payload, const VLBGeneralCipher* cipher,
                             size_t maxDecodedSize, DecodeBudget::Share* share = nullptr);

// The share of the decoding budget to take before decoding a payload: for a compressed one,
// from the length its block declares, the decoded bytes and for a property list or an
// archive the values built beside them; for a plain or enciphered property list or archive,
// its values (and the deciphered copy). Decoding grows the share when the values need more.
// Nothing for raw bytes that are not compressed, for "null", and for a payload too short to
// declare anything or declaring more than `maxDecodedSize` (it is refused before anything is
// decoded).
std::optional<uint64_t> decodingCost(FourCC format, std::span<const uint8_t> payload, size_t maxDecodedSize);
// The same for a payload as it was received (with a data object apart, the bytes around it
// are what the list's other values are built from).
std::optional<uint64_t> decodingCost(FourCC format, const ReceivedPayload& payload, size_t maxDecodedSize);

// A value in the given format, as a client chooses one for its request: raw formats take a
// data value, the others serialize the value (property lists in binary form, or XML when
// `xmlPropertyList`), then encipher or compress it. Nothing when the value does not fit the
// format or a step fails.
std::optional<Bytes> encodePayloadInFormat(FourCC format, const Value& value, const VLBGeneralCipher* cipher,
                                           bool xmlPropertyList = false);

struct EncodedReply {
  FourCC format;
  // The payload is either made here (`owned`) or, for a plain raw-bytes result, the
  // result's own bytes (`shared`, not copied).
  Bytes owned;
  std::shared_ptr<const Bytes> shared;
  // The payload's bytes (a result made on demand is made whole for it).
  const Bytes& payload() const {
    if (shared) return *shared;
    return madeOnDemand.isData() ? madeOnDemand.dataValue() : owned;
  }
  // Or, for a plain raw-bytes result made on demand (Value::dataMadeOnDemand), the result
  // itself, made as it is written (null for every other reply).
  Value madeOnDemand;
  // 0, or kParamErr when the result cannot be serialized in the chosen mode (the payload
  // is then empty under the chosen format).
  int32_t resultCode = 0;
};

// The reply payload for a command's result (a null value: no result). Data values are raw
// bytes; everything else is serialized by `mode`. Enciphered requests get enciphered,
// never compressed, replies.
EncodedReply encodeReplyPayload(const Value& result, bool requestEnciphered, SerializationMode mode,
                                CompressionMode compression, const VLBGeneralCipher* cipher);

}  // namespace ha
