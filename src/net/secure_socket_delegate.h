#pragma once
// VLNSecureSocketDelegate: a TLS session between a VLNSocketConnection and its socket.
// Once a connection has it as security delegate, every read, write and readiness test of
// the connection goes through the session, so the layers above work unchanged.
//
// The agent makes one per upgrade with a method index, gives it a certificate and key (in
// memory, or as PEM files) and a cipher list, and starts the server side of the handshake
// on the connection after the clear-text reply went out. A delegate serves one connection;
// start, end, read and write run on that connection's thread under its lock, and take this
// object's thread lock inside it. Readiness (dataAvailableOnConnection) takes no lock, so a
// thread that only polls never waits for a blocked read.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/vlb_object.h"
#include "net/pkey.h"
#include "net/socket_connection.h"
#include "net/tls_channel.h"
#include "net/tls_policy.h"
#include "net/x509_certificate.h"

class VLNSecureSocketDelegate;

namespace ha {

// VLBObject::copy() and the security protocol's copy() share a signature but not a result
// type, so no one function can override both. Each gets its overrider here, and both
// forward to copySecureDelegate().
class SecureDelegateObjectCopy : public VLBObject {
 public:
  std::shared_ptr<VLBObject> copy() const final;
  virtual std::shared_ptr<VLNSecureSocketDelegate> copySecureDelegate() const = 0;
};

class SecureDelegateProtocolCopy : public VLNSocketConnectionSecurityDelegateProtocol {
 public:
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> copy() const final;
  virtual std::shared_ptr<VLNSecureSocketDelegate> copySecureDelegate() const = 0;
};

}  // namespace ha

class VLNSecureSocketDelegate final : public ha::SecureDelegateObjectCopy, public ha::SecureDelegateProtocolCopy {
 public:
  // Process-wide start-up of the TLS library; safe to call repeatedly from any thread.
  static void initSSL();

  // Whether a method index can be used at all (1, 2, 4 and 5 cannot).
  static bool isSSLMethodSupported(int methodIndex) { return ha::isTlsMethodSupported(methodIndex); }

  // A delegate for the method index with verification strength 1. An unsupported index
  // still gives a delegate, whose start fails with -50 "Invalid SSL method." before
  // anything goes out on the socket.
  static std::shared_ptr<VLNSecureSocketDelegate> initWithSSLProtocol(int methodIndex);
  // Releases a session that its connection never ended, without writing to the socket.
  ~VLNSecureSocketDelegate() override;

  // A delegate with the same settings, certificate and key; no session.
  std::shared_ptr<VLNSecureSocketDelegate> copySecureDelegate() const override;

  // --- The connection's side
  bool secureSessionIsValid() const override { return sessionIsValid_.load(); }
  // Builds the context from the settings and runs the handshake on the connection's
  // socket, as server for an accepted connection and as client for a client connection,
  // for at most the connection's connectionTimeout. On success the connection's auxDetails
  // holds the negotiated cipher's description.
  ha::SocketStatus startSecureSessionOnConnection(VLNSocketConnection* connection) override;
  // Sends the close notification and releases the session. Another connection than the
  // session's: nothing.
  void endSecureSessionOnConnection(VLNSocketConnection* connection) override;
  void setSessionConnection(VLNSocketConnection* connection) override { sessionConnection_.store(connection); }
  // Bytes moved (> 0), 0 when the session needs the socket first, -1 on failure with errno
  // set. Another connection than the session's, or no session: -1 with EINVAL.
  ssize_t readBytes(size_t count, void* buffer, VLNSocketConnection* connection) override;
  [[nodiscard]] ssize_t writeBytes(size_t count, const void* buffer, VLNSocketConnection* connection) override;
  // Decrypted bytes wait in the session. Another connection: false.
  bool dataAvailableOnConnection(VLNSocketConnection* connection) override;

  // --- The peer's certificate, as collected after the handshake
  void clearPeerCertificateInfo();
  void collectPeerCertificateInfo();
  bool peerCertifcateExists() const;
  bool peerCertifcateIsValid() const;
  // The verification result; 50 when the peer presented no certificate.
  long peerCertificateStatus() const;
  std::optional<std::string> peerCerificateIssuerName() const;
  std::optional<std::string> peerCerificateCountry() const;
  std::optional<std::string> peerCerificateStateOrProvince() const;
  std::optional<std::string> peerCerificateLocality() const;
  std::optional<std::string> peerCerificateOrganization() const;
  std::optional<std::string> peerCerificateOrganizationUnit() const;
  std::optional<std::string> peerCerificateCommonName() const;
  std::optional<std::string> peerCerificateEmailAddress() const;

  // --- Settings
  int methodIndex() const;
  // Certificate and key held in memory; they take the place of the files when set.
  void setCertificate(std::shared_ptr<VLNX509Certificate> certificate);
  std::shared_ptr<VLNX509Certificate> certificate() const;
  void setPrivateKey(std::shared_ptr<VLNPKey> key);
  std::shared_ptr<VLNPKey> privateKey() const;
  std::optional<std::string> certificateFile() const;
  void setCertificateFile(std::optional<std::string> path);
  std::optional<std::string> privateKeyFile() const;
  void setPrivateKeyFile(std::optional<std::string> path);
  std::optional<std::string> certificateAuthorityFile() const;
  void setCertificateAuthorityFile(std::optional<std::string> path);
  std::optional<std::string> certificateAuthorityDirectory() const;
  void setCertificateAuthorityDirectory(std::optional<std::string> path);
  int certificateVerificationStrength() const;
  void setCertificateVerificationStrength(int strength);
  bool serverDictatesCiphers() const;
  void setServerDictatesCiphers(bool value);
  std::optional<std::string> cipherList() const;
  void setCipherList(std::optional<std::string> list);

  // "TLSv1.3", "TLSv1.2", ... while a session runs.
  std::optional<std::string> negotiatedProtocolVersion() const;

 private:
  explicit VLNSecureSocketDelegate(int methodIndex);
  VLNSecureSocketDelegate(const VLNSecureSocketDelegate& source);

  using Transfer = std::function<ssize_t(ha::TlsChannel&, std::optional<ha::Error>&)>;

  ha::TlsSettings settingsSnapshot() const;
  // The connection and session checks of a read or write around `transfer`.
  ssize_t transferThroughSession(VLNSocketConnection* connection, const Transfer& transfer);
  // Under the thread lock.
  void releaseSession();
  // The session's connection is `connection`.
  bool checkConnection(VLNSocketConnection* connection) const;

  // Guards the settings and the peer information; never held across a call out.
  mutable std::mutex monitor_;
  ha::TlsSettings settings_;
  long peerVerifyStatus_ = 0;
  std::optional<ha::PeerCertificateInfo> peer_;

  // Under the thread lock.
  std::unique_ptr<ha::TlsChannel> channel_;
  std::atomic<bool> sessionIsValid_{false};
  std::atomic<VLNSocketConnection*> sessionConnection_{nullptr};
  // Decrypted bytes left in the session after the last read, for lock-free readiness.
  std::atomic<int> pendingBytes_{0};
};
