#pragma once
// VLNX509Certificate: a self-signed X.509 v3 certificate for one TLS session, built around
// a VLNPKey. A new certificate is valid from one day before its creation until 366 days
// after it, carries the key's public half and serial number 0, and has empty subject and
// issuer names until the caller adds entries. sign() uses SHA-256.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/vlb_object.h"
#include "net/pkey.h"

typedef struct x509_st X509;

class VLNX509Certificate : public VLBObject {
 public:
  // Name attributes by the library's numeric identifiers.
  static constexpr int kCommonName = 13;
  static constexpr int kCountryName = 14;
  static constexpr int kLocalityName = 15;
  static constexpr int kStateOrProvinceName = 16;
  static constexpr int kOrganizationName = 17;
  static constexpr int kOrganizationalUnitName = 18;
  static constexpr int kEmailAddress = 48;

  static constexpr long kValidBeforeCreation = 86400;    // one day
  static constexpr long kValidAfterCreation = 31622400;  // 366 days

  // Null when the key is missing or the library cannot build the certificate. `now` is
  // the creation time (the current time when absent).
  static std::shared_ptr<VLNX509Certificate> initWithPrivateKey(std::shared_ptr<VLNPKey> key,
                                                                std::optional<time_t> now = std::nullopt);

  ~VLNX509Certificate() override;
  VLNX509Certificate(const VLNX509Certificate&) = delete;
  // A certificate is never duplicated: copy() answers null.
  std::shared_ptr<VLBObject> copy() const override { return nullptr; }

  void setSerialNumber(int64_t serial);
  int64_t serialNumber() const;

  // Appends an entry to the name (a second entry for the same attribute comes after the
  // first). False when the library refuses the value (a country name is two letters).
  [[nodiscard]] bool setSubjectNameWithID(int nid, const std::string& value);
  [[nodiscard]] bool setIssuerNameWithID(int nid, const std::string& value);
  // The text of the attribute's first entry; "" when the name has none.
  std::string subjectNameWithID(int nid) const;
  std::string issuerNameWithID(int nid) const;

  [[nodiscard]] bool setSubjectCommonName(const std::string& v) { return setSubjectNameWithID(kCommonName, v); }
  std::string subjectCommonName() const { return subjectNameWithID(kCommonName); }

  [[nodiscard]] bool setIssuerCountryName(const std::string& v) { return setIssuerNameWithID(kCountryName, v); }
  [[nodiscard]] bool setIssuerEmailAddress(const std::string& v) { return setIssuerNameWithID(kEmailAddress, v); }
  [[nodiscard]] bool setIssuerCommonName(const std::string& v) { return setIssuerNameWithID(kCommonName, v); }
  std::string issuerCountryName() const { return issuerNameWithID(kCountryName); }
  std::string issuerEmailAddress() const { return issuerNameWithID(kEmailAddress); }
  std::string issuerCommonName() const { return issuerNameWithID(kCommonName); }

  // Signs with the key and SHA-256. False when signing fails.
  bool sign();

  // Borrowed; valid while this object lives.
  X509* directRef() const { return cert_; }
  const std::shared_ptr<VLNPKey>& privateKey() const { return privateKey_; }

  std::optional<std::string> pemString() const;
  // Writes pemString() to a new file (O_EXCL|O_NOFOLLOW, mode 0600).
  bool writeToFileAtPath(const std::string& path) const;

 private:
  VLNX509Certificate(X509* cert, std::shared_ptr<VLNPKey> key) : cert_(cert), privateKey_(std::move(key)) {}
  X509* cert_;
  std::shared_ptr<VLNPKey> privateKey_;
};

namespace ha {

// Appends a version 3 extension built from its configuration text (for example
// nid 87, "critical,CA:FALSE"), the certificate standing as its own issuer. 1 on
// success, 0 when the extension cannot be built.
[[nodiscard]] int add_ext(X509* cert, int nid, const std::string& value);

}  // namespace ha
