/*
 * Generates an RSA key, owns it until destruction, and gives it out as PEM text or as a new
 * private file. The PEM text is complete before the file is opened, so a key that cannot be
 * serialized leaves no file behind.
 */
#include "net/pkey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "net/openssl_text.h"

// 1024, 0 and -1 all give 2048, while 4096 stays; the upper limit is left to initWithStrength().
int VLNPKey::keyBitsForStrength(int strength) { return strength < kMinimumBits ? kMinimumBits : strength; }

std::shared_ptr<VLNPKey> VLNPKey::initWithStrength(int strength) {
  const int bits = keyBitsForStrength(strength);
  if (bits > kMaximumBits) return nullptr;
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!pkey) {
    ha::logOpenSSLErrors("RSA key generation failed");
    return nullptr;
  }
  return std::shared_ptr<VLNPKey>(new VLNPKey(pkey));
}

VLNPKey::~VLNPKey() { EVP_PKEY_free(pkey_); }

int VLNPKey::bits() const { return EVP_PKEY_get_bits(pkey_); }

std::optional<std::string> VLNPKey::pemString() const {
  return ha::pemFromBio(
      [this](BIO* bio) { return PEM_write_bio_PrivateKey(bio, pkey_, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

bool VLNPKey::writeToFileAtPath(const std::string& path) const {
  auto pem = pemString();
  return pem && ha::writePrivateFile(path, *pem);
}

namespace ha {

bool writePrivateFile(const std::string& path, const std::string& text) {
  // With O_EXCL an existing file fails here and returns, before the unlink below could remove it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t k = ::write(fd, text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += size_t(k);
  }
  // A failed close() counts as a failed write, since a late error can show up there. After a short
  // write the && skips it, and the branch below closes the descriptor instead.
  const bool ok = done == text.size() && ::close(fd) == 0;
  if (!ok) {
    if (done != text.size()) ::close(fd);
    ::unlink(path.c_str());
  }
  return ok;
}

}  // namespace ha
