// Text and bytes that arrive from a client or a stored setting: enciphered payloads, base64
// and hex text, scrambled credentials, address and path text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/general_cipher.h"
#include "base/string_additions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ha::VLBGeneralCipher cipher("fuzz seed");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const uint8_t> bytes(data, size);

  if (auto plain = cipher.decryptData(bytes)) {
    // Whatever deciphers must encipher back to the same bytes.
    if (cipher.encryptData(*plain) != ha::Bytes(data, data + size)) std::abort();
  }
  if (auto decoded = ha::VLBGeneralCipher::dataForBase64String(text)) {
    if (ha::VLBGeneralCipher::dataForBase64String(ha::VLBGeneralCipher::base64StringForData(*decoded)) != decoded)
      std::abort();
  }
  if (auto decoded = ha::dataFromHexString(text)) {
    if (ha::hexStringWithData(*decoded).size() != size) std::abort();
  }
  if (auto s = ha::stringWithEncryptedData(bytes, "key")) {
    if (ha::encryptedDataUsingKey(*s, "key").size() != s->size()) std::abort();
  }
  (void)ha::isIPAddressStr(text);
  (void)ha::isGUIDFormattedStr(text);
  (void)ha::parsablePlist(text);
  (void)ha::stringWithRawCString(text);
  (void)ha::alternateCaseString(text);
  (void)ha::stringByInserting(text, "-", 1 + size % 7);
  (void)ha::truncMiddleOfPath(text, size % 5);
  (void)ha::appendPathExtension(text, "ext");
  return 0;
}
