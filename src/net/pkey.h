#pragma once
// VLNPKey: an RSA key pair made for one TLS session. It lives in memory; writing it out is
// only for callers that must hand a file to another program.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/vlb_object.h"

typedef struct evp_pkey_st EVP_PKEY;

class VLNPKey : public VLBObject {
 public:
  // Keys below this size do not load at the TLS library's default security level.
  static constexpr int kMinimumBits = 2048;
  // The largest modulus the library works with; anything larger is refused up front
  // rather than left to run for minutes.
  static constexpr int kMaximumBits = 16384;

  // The modulus size made for a requested strength: at least kMinimumBits.
  static int keyBitsForStrength(int strength);

  // A new RSA key of keyBitsForStrength(strength) bits, public exponent 65537; null when
  // the strength is above kMaximumBits or the library fails. Takes no lock: generation can
  // take a while and must not hold up anybody else.
  static std::shared_ptr<VLNPKey> initWithStrength(int strength);

  ~VLNPKey() override;
  VLNPKey(const VLNPKey&) = delete;
  // A key is never duplicated: copy() answers null.
  std::shared_ptr<VLBObject> copy() const override { return nullptr; }

  // Borrowed; valid while this object lives.
  EVP_PKEY* directRef() const { return pkey_; }
  int bits() const;

  // The private key as unencrypted PEM text.
  std::optional<std::string> pemString() const;
  // Writes pemString() to a new file: never follows a link, never replaces an existing
  // file, mode 0600. False when the file cannot be made or written (a partial file is
  // removed).
  bool writeToFileAtPath(const std::string& path) const;

 private:
  explicit VLNPKey(EVP_PKEY* pkey) : pkey_(pkey) {}
  EVP_PKEY* pkey_;
};

namespace ha {

// Writes `text` to a file created with O_EXCL|O_NOFOLLOW and mode 0600; a failed write
// removes what it created.
[[nodiscard]] bool writePrivateFile(const std::string& path, const std::string& text);

}  // namespace ha
