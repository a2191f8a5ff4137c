#pragma once
// TlsChannel: one TLS session over a connected stream socket, built from TlsSettings.
// It owns the library's context and session, never the socket. One thread uses a channel
// at a time (its connection's command thread).
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "net/pkey.h"
#include "net/x509_certificate.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ha {

struct TlsSettings {
  int methodIndex = 0;
  // 0: the peer is not verified; 1: verified, a self-signed certificate at depth 0 is
  // accepted; 2 and more: the library's standard rules. A server that verifies asks the
  // client for a certificate, which the client may omit.
  int verificationStrength = 1;
  bool serverDictatesCiphers = false;
  std::optional<std::string> cipherList;
  // Certificate and key held in memory; they take the place of the files when set.
  std::shared_ptr<VLNX509Certificate> certificate;
  std::shared_ptr<VLNPKey> privateKey;
  std::optional<std::string> certificateFile;  // PEM chain
  std::optional<std::string> privateKeyFile;   // PEM
  std::optional<std::string> certificateAuthorityFile;
  std::optional<std::string> certificateAuthorityDirectory;
};

// Fields of the peer's certificate; each is "" when the certificate lacks it.
struct PeerCertificateInfo {
  std::string issuerOrganization;
  std::string country;
  std::string stateOrProvince;
  std::string locality;
  std::string organization;
  std::string organizationUnit;
  std::string commonName;
  std::string emailAddress;
};

// An error with its code in the domain the client expects: POSIX for codes >= 0, OSStatus
// below.
Error tlsError(int code, std::optional<std::string> description);

// Process-wide start-up of the TLS library, safe to call from any thread at any time: the
// error texts are loaded and the broken-pipe signal is ignored, since the library writes
// to sockets without MSG_NOSIGNAL. The library locks itself; nothing else is needed.
void initTls();

class TlsChannel {
 public:
  struct Opened {
    std::unique_ptr<TlsChannel> channel;  // null on failure
    std::optional<Error> error;
    long verifyStatus = 0;  // the peer certificate's verification result
  };

  // Builds the context, attaches a session to `fd` and runs the handshake as server or
  // client. The socket is non-blocking during the handshake and gets its own flags back
  // after it. More than `timeoutSeconds` of waiting for the peer: 60 "Timeout during SSL
  // handshake".
  static Opened open(const TlsSettings& settings, int fd, bool server, double timeoutSeconds);

  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Decrypted bytes (> 0); 0 when the library needs more from the socket; -1 on failure or
  // end of session, with errno the Linux error (0 for an orderly close) and `error` set.
  ssize_t read(void* buffer, size_t count, std::optional<Error>& error);
  // Bytes taken (> 0); 0 when the socket cannot take more now; -1 as read.
  [[nodiscard]] ssize_t write(const void* buffer, size_t count, std::optional<Error>& error);
  // Decrypted bytes held by the session and not yet read.
  int pendingBytes() const;

  // The library's one-line description of the negotiated cipher.
  std::string cipherDescription() const;
  // "TLSv1.3", "TLSv1.2", ...
  std::string protocolVersion() const;
  long verifyResult() const;
  std::optional<PeerCertificateInfo> peerCertificate() const;

  // Sends the close notification (without waiting for the peer's) and releases the session.
  void shutdown();

 private:
  TlsChannel(SSL_CTX* context, SSL* session) : context_(context), session_(session) {}
  // The outcome of an SSL_read or SSL_write that moved nothing: 0 when the socket must
  // move first, else -1 with `error` and errno set.
  ssize_t failedTransfer(int result, bool reading, std::optional<Error>& error);
  SSL_CTX* context_;
  SSL* session_;
  bool failed_ = false;  // after a fatal error the library forbids a shutdown
};

}  // namespace ha
