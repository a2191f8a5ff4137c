#pragma once
// A signed self-signed certificate and its key, made once per test process (key
// generation is the slow part) and shared read-only by the tests.
#include <memory>
#include <string>

#include "net/pkey.h"
#include "net/x509_certificate.h"

namespace ha::test {

struct TlsIdentity {
  std::shared_ptr<VLNPKey> key;
  std::shared_ptr<VLNX509Certificate> certificate;
};

inline TlsIdentity makeTlsIdentity(const std::string& commonName) {
  TlsIdentity id;
  id.key = VLNPKey::initWithStrength(2048);
  if (!id.key) return id;
  auto cert = VLNX509Certificate::initWithPrivateKey(id.key);
  if (!cert) return id;
  cert->setSubjectOrganizationalUnitName("HalvoAgent");
  cert->setSubjectCommonName(commonName);
  cert->setIssuerOrganizationName("Test Maker");
  cert->setIssuerOrganizationalUnitName("HalvoAgent");
  cert->setIssuerCommonName(commonName);
  if (cert->sign()) id.certificate = cert;
  return id;
}

inline const TlsIdentity& serverIdentity() {
  static const TlsIdentity id = makeTlsIdentity("agent.test");
  return id;
}

}  // namespace ha::test
