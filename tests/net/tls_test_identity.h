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
  // Subject and issuer alike: the certificate is self-signed by name too.
  for (auto set : {&VLNX509Certificate::setSubjectNameWithID, &VLNX509Certificate::setIssuerNameWithID}) {
    ((*cert).*set)(VLNX509Certificate::kOrganizationName, "Test Maker");
    ((*cert).*set)(VLNX509Certificate::kOrganizationalUnitName, "HalvoAgent");
    ((*cert).*set)(VLNX509Certificate::kCommonName, commonName);
  }
  if (cert->sign()) id.certificate = cert;
  return id;
}

inline const TlsIdentity& serverIdentity() {
  static const TlsIdentity id = makeTlsIdentity("agent.test");
  return id;
}

}  // namespace ha::test
