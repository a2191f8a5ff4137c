// Outside input for the request payload decoder, in every data format, and the reply
// encoder over what it decodes. The first byte picks the format; the second picks the
// reply's serialization mode and compression and whether the request counts as enciphered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "base/general_cipher.h"
#include "net/datagram_header.h"
#include "net/payload_formats.h"
#include "decode_budget_rule.h"

namespace {

constexpr ha::FourCC kFormats[] = {
    ha::kFormatArchive,      ha::kFormatArchiveEnciphered,      ha::kFormatArchiveZLib,      ha::kFormatArchiveLZ4,
    ha::kFormatPropertyList, ha::kFormatPropertyListEnciphered, ha::kFormatPropertyListZLib, ha::kFormatPropertyListLZ4,
    ha::kFormatRaw,          ha::kFormatRawEnciphered,          ha::kFormatRawZLib,          ha::kFormatRawLZ4,
    ha::kFormatNull,
};
constexpr size_t kMaxDecodedSize = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const ha::VLBGeneralCipher cipher("0A1B2C3D4E5F");
  const ha::FourCC format = kFormats[data[0] % std::size(kFormats)];
  const uint8_t choice = data[1];
  const std::span<const uint8_t> payload(data + 2, size - 2);

  // Under a share of the decoding budget, as the agent decodes a request.
  static ha::DecodeBudget budget(ha::fuzz::kDecodeBudgetBytes);
  std::optional<ha::DecodeBudget::Share> share;
  if (const auto cost = ha::decodingCost(format, payload, kMaxDecodedSize)) {
    share = budget.take(*cost, std::chrono::steady_clock::now());
    if (!share) return 0;  // refused before decoding, as the agent answers too large
  }
  const ha::DecodedPayload decoded =
      ha::decodePayload(format, payload, &cipher, kMaxDecodedSize, share ? &*share : nullptr);
  if (!decoded.value) return 0;
  const auto mode = ha::SerializationMode(choice % 3);
  const auto compression = ha::CompressionMode((choice / 3) % 3);
  const bool enciphered = (choice & 0x80) != 0;
  const ha::EncodedReply reply = ha::encodeReplyPayload(*decoded.value, enciphered, mode, compression, &cipher);
  if (reply.resultCode != 0) return 0;

  // A reply must read back as the client would read it; raw data must come back unchanged.
  const ha::DecodedPayload back = ha::decodePayload(reply.format, reply.payload(), &cipher, SIZE_MAX);
  if (decoded.value->isData() && !decoded.value->dataValue().empty() &&
      (!back.value || !back.value->isData() ||
                                  back.value->dataValue() != decoded.value->dataValue()))
    std::abort();
  return 0;
}
