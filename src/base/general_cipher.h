#pragma once
// Digests by scheme number, base64, and the payload cipher: Blowfish-CBC keyed from a seed
// that the client derives the same way, so every step of the derivation is part of the wire
// contract. Failures are reported as an empty optional and never logged; neither seeds,
// keys, vectors nor plaintext ever reach the log.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

class VLBGeneralCipher {
 public:
  // Digest schemes; any other number is unknown.
  static constexpr int kSchemeSHA1 = 1;       // 20 bytes
  static constexpr int kSchemeRIPEMD160 = 2;  // 20 bytes
  static constexpr int kSchemeMD5 = 3;        // 16 bytes
  static constexpr int kSchemeSHA256 = 4;     // 32 bytes

  // The digest in text form: raw digest text (the bytes before the first zero byte, read as
  // Mac OS Roman) or upper-case hex. `length` must equal the scheme's digest size.
  static std::optional<std::string> hashString(std::string_view utf8, int scheme, int length, bool rawOutput = true);
  static std::optional<std::string> hashRawCString(const char* cString, int scheme, int length, bool rawOutput = true);
  // Nothing when the file cannot be opened or a read fails part way.
  static std::optional<std::string> hashContenstOfFile(const std::string& path, int scheme, int length,
                                                       bool rawOutput = true);
  // The same for everything behind an open descriptor, from its start (its offset is left
  // alone); nothing when a read fails. Hashing the descriptor that wrote a file hashes what
  // was written, whatever now sits at the file's path.
  static std::optional<std::string> hashContentsOfDescriptor(int fd, int scheme, int length, bool rawOutput = true);
  static std::optional<Bytes> hashData(std::span<const uint8_t> bytes, int scheme);

  // Standard alphabet, "=" padding, no line breaks.
  static std::string base64StringForData(std::span<const uint8_t> bytes);
  static std::optional<Bytes> dataForBase64String(std::string_view text);

  // Derives the key and the vector from the seed (its UTF-8 bytes).
  explicit VLBGeneralCipher(std::string_view seed);
  // A cipher on a given key and vector, for known-answer checks.
  VLBGeneralCipher(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 8>& iv);

  // PKCS#5 padding: 1..8 bytes, so n bytes become the next multiple of 8 above n; no bytes
  // stay no bytes. Each call starts again from the stored vector. Safe to call from several
  // threads on one object. Nothing when Blowfish is unavailable.
  std::optional<Bytes> encryptData(std::span<const uint8_t> plain) const;
  // Nothing for a length that is not a multiple of 8, bad padding, or no Blowfish.
  std::optional<Bytes> decryptData(std::span<const uint8_t> cipherText) const;

  const std::array<uint8_t, 16>& keyBuffer() const { return keyBuffer_; }
  const std::array<uint8_t, 8>& ivBuffer() const { return ivBuffer_; }

 private:
  struct Schedule;  // key-scheduled OpenSSL contexts, read-only once built

  void scheduleKey();
  std::optional<Bytes> run(std::span<const uint8_t> in, bool encrypt) const;

  std::array<uint8_t, 16> keyBuffer_{};
  std::array<uint8_t, 8> ivBuffer_{};
  std::shared_ptr<const Schedule> schedule_;  // shared by copies; null without Blowfish
};

}  // namespace ha
