/*
 * Builds the text that an update signature covers and verifies the signature over it with OpenSSL.
 * The inputs are checked for form before the key is parsed, and a failed step at any point gives
 * false. The OpenSSL objects live in unique_ptrs with the deleters below, so each early return
 * frees what was made so far.
 */
#include "pane/update/download_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/general_cipher.h"
#include "base/string_additions.h"

namespace ha {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string downloadSignedText(std::string_view version, std::string_view download, std::string_view sha256Hex) {
  // A signer has to produce this text byte for byte: there is no newline after the digest, and the
  // digest's hex digits keep their case.
  std::string text = "halvoagent-update\n";
  text.append(version).append("\n").append(download).append("\n").append(sha256Hex);
  return text;
}

bool verifyDownloadSignature(std::string_view publicKeyPEM, std::string_view version, std::string_view download,
                             std::string_view sha256Hex, std::string_view signatureBase64) {
  if (sha256Hex.size() != 64 || !isHexStr(sha256Hex)) return false;
  auto signature = VLBGeneralCipher::dataForBase64String(signatureBase64);
  // An Ed25519 signature is exactly 64 bytes.
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPEM.data(), int(publicKeyPEM.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; naming one makes the call
  // fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::string text = downloadSignedText(version, download, sha256Hex);
  // Only 1 means a match: 0 is a mismatch and a negative value an error.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace ha
