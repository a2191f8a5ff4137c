/*
 * Builds, fills and signs an X.509 certificate through OpenSSL, and writes it out as PEM. Names,
 * serial number and extensions are edited in place on the one X509 that the object owns. The
 * signature covers all of them, so signing has to come after the last edit.
 */
#include "net/x509_certificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/openssl_text.h"

namespace {

// The -1 and 0 append the entry at the end as a name component of its own, so existing entries
// stay.
bool appendNameEntry(X509_NAME* name, int nid, const std::string& value) {
  const bool ok =
      X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.data()),
                                 int(value.size()), -1, 0) == 1;
  if (!ok) ha::logOpenSSLErrors("Certificate name entry refused");
  return ok;
}

std::string firstNameEntry(const X509_NAME* name, int nid) {
  // The search starts after the given index, so -1 includes entry 0.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string text(reinterpret_cast<char*>(utf8), size_t(length));
  // The library allocated this buffer; the string above already holds a copy.
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::shared_ptr<VLNX509Certificate> VLNX509Certificate::initWithPrivateKey(std::shared_ptr<VLNPKey> key,
                                                                           std::optional<time_t> now) {
  if (!key) return nullptr;
  X509* cert = X509_new();
  if (!cert) return nullptr;
  // The result owns the X509 from here on, so a failed step below frees it through the destructor.
  // `key` has been moved from, which is why the public key is taken from result->privateKey_.
  std::shared_ptr<VLNX509Certificate> result(new VLNX509Certificate(cert, std::move(key)));
  time_t created = now ? *now : time(nullptr);
  // Version numbers count from zero, so 2 means v3. The validity is offset in seconds from
  // `created`: 1000000 gives 913600 to 32622400.
  const bool ok = X509_set_version(cert, 2) == 1 &&
                  X509_time_adj_ex(X509_getm_notBefore(cert), 0, -kValidBeforeCreation, &created) &&
                  X509_time_adj_ex(X509_getm_notAfter(cert), 0, kValidAfterCreation, &created) &&
                  X509_set_pubkey(cert, result->privateKey_->directRef()) == 1 &&
                  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), 0) == 1;
  if (!ok) {
    ha::logOpenSSLErrors("Certificate creation failed");
    return nullptr;
  }
  return result;
}

VLNX509Certificate::~VLNX509Certificate() { X509_free(cert_); }

void VLNX509Certificate::setSerialNumber(int64_t serial) {
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert_), serial);
}

int64_t VLNX509Certificate::serialNumber() const {
  int64_t serial = 0;
  // A serial number that does not fit 64 signed bits also reads as 0, so 0 is ambiguous.
  if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert_)) != 1) return 0;
  return serial;
}

bool VLNX509Certificate::setSubjectNameWithID(int nid, const std::string& value) {
  return appendNameEntry(X509_get_subject_name(cert_), nid, value);
}

bool VLNX509Certificate::setIssuerNameWithID(int nid, const std::string& value) {
  return appendNameEntry(X509_get_issuer_name(cert_), nid, value);
}

std::string VLNX509Certificate::subjectNameWithID(int nid) const {
  return firstNameEntry(X509_get_subject_name(cert_), nid);
}

std::string VLNX509Certificate::issuerNameWithID(int nid) const {
  return firstNameEntry(X509_get_issuer_name(cert_), nid);
}

bool VLNX509Certificate::sign() {
  // X509_sign returns the signature's size on success, so only zero or less is a failure.
  if (X509_sign(cert_, privateKey_->directRef(), EVP_sha256()) <= 0) {
    ha::logOpenSSLErrors("Certificate signing failed");
    return false;
  }
  return true;
}

std::optional<std::string> VLNX509Certificate::pemString() const {
  return ha::pemFromBio([this](BIO* bio) { return PEM_write_bio_X509(bio, cert_) == 1; });
}

bool VLNX509Certificate::writeToFileAtPath(const std::string& path) const {
  auto pem = pemString();
  return pem && ha::writePrivateFile(path, *pem);
}

namespace ha {

int add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  // No configuration database is attached, so the value text cannot refer to sections of one.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) {
    logOpenSSLErrors("Certificate extension refused");
    return 0;
  }
  // The certificate stores a copy of the extension, appended last, so ours is freed whether or not
  // adding worked.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  return added == 1 ? 1 : 0;
}

}  // namespace ha
