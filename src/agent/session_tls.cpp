/*
 * Carries a session's TLS upgrade from the asked method to the running handshake. The method check
 * stands apart from the making of the delegate, which builds the certificate first and gives up
 * with null if any part fails. The finished delegate is attached and started in a separate later
 * call, on a connection that has none yet.
 */
#include "agent/session_tls.h"

#include "base/console_log.h"
#include "base/errors.h"
#include "net/command_server_connection.h"
#include "net/tls_policy.h"

namespace ha {
namespace {

// The maker's details in the certificate's subject and issuer.
struct NameEntry {
  int nid;
  const char* value;
};
constexpr NameEntry kMakerDetails[] = {
    {VLNX509Certificate::kCountryName, "US"},
    {VLNX509Certificate::kStateOrProvinceName, "Oregon"},
    {VLNX509Certificate::kLocalityName, "Portland"},
    {VLNX509Certificate::kOrganizationName, "Vell Technologies"},
    {VLNX509Certificate::kOrganizationalUnitName, "HalvoAgent"},
    {VLNX509Certificate::kEmailAddress, "halvoagent@localhost"},
};

// Uses the request's key, or generates one of the requested strength. Null at any step means no
// certificate at all, never a partly filled one.
std::shared_ptr<VLNX509Certificate> makeCertificate(const SessionTlsRequest& request) {
  auto key = request.key ? request.key : VLNPKey::initWithStrength(request.strength);
  if (!key) return nullptr;
  auto certificate = VLNX509Certificate::initWithPrivateKey(key);
  if (!certificate) return nullptr;
  certificate->setSerialNumber(request.serialNumber);
  bool ok = true;
  // Subject and issuer get the same entries because a self-signed certificate names itself as
  // issuer. Once one call fails, ok short-circuits the remaining ones.
  for (const NameEntry& entry : kMakerDetails) {
    ok = ok && certificate->setSubjectNameWithID(entry.nid, entry.value) &&
         certificate->setIssuerNameWithID(entry.nid, entry.value);
  }
  if (!request.commonName.empty()) {
    ok = ok && certificate->setSubjectCommonName(request.commonName) &&
         certificate->setIssuerCommonName(request.commonName);
  }
  // Signing comes last: the signature covers the serial number and both names, so a change after
  // it would invalidate the certificate.
  if (!ok || !certificate->sign()) return nullptr;
  return certificate;
}

}  // namespace

bool isSessionTlsMethodAllowed(int methodIndex, bool backwardsCompatible) {
  // Being listed is not enough. Index 4 with backwards compatibility passes the range 2 to 6 but
  // is then refused for having no protocol here; without compatibility it is not even listed.
  const bool listed = backwardsCompatible ? (methodIndex >= 2 && methodIndex <= 6)
                                          : (methodIndex == kTlsMethodFlexible || methodIndex == kTlsMethodTLSv1_2);
  return listed && isTlsMethodSupported(methodIndex);
}

std::shared_ptr<VLNSecureSocketDelegate> makeSessionTlsDelegate(const SessionTlsRequest& request) {
  auto delegate = VLNSecureSocketDelegate::initWithSSLProtocol(request.methodIndex);
  if (!delegate || !VLNSecureSocketDelegate::isSSLMethodSupported(request.methodIndex)) return nullptr;
  // Never a handshake without a certificate: no key, no delegate.
  auto certificate = makeCertificate(request);
  if (!certificate) {
    logError("Could not make the key and certificate of a TLS upgrade.");
    return nullptr;
  }
  delegate->setCertificate(certificate);
  // The key is taken from the certificate, not the request, whose key is null when makeCertificate
  // generated one. This keeps the pair matched in both cases.
  delegate->setPrivateKey(certificate->privateKey());
  delegate->setServerDictatesCiphers(true);
  delegate->setCipherList(tlsCipherListForStrength(request.backwardsCompatible, request.methodIndex, request.strength));
  return delegate;
}

SocketStatus startPendingSessionTls(VLNCommandServerConnection& connection,
                                    std::shared_ptr<VLNSecureSocketDelegate> pending) {
  // A delegate already attached stays in place and the pending one is dropped unused.
  if (!pending || connection.securityDelegate()) return {};
  // The connection may not take the delegate, so it is read back below before the handshake
  // starts.
  connection.setSecurityDelegate(pending);
  // Plain bytes that arrived ahead of the handshake close the connection instead.
  SocketStatus started = connection.securityDelegate() == pending
                             ? pending->startSecureSessionOnConnection(&connection)
                             : SocketStatus::failed(kDarwinEPROTO, "Data received before the secure session started");
  if (!started) {
    logError("TLS upgrade of %s failed: %d %s", connection.identifier().c_str(), started.code(), started.why().c_str());
    connection.tellCommandThreadToStop();
  }
  return started;
}

}  // namespace ha
