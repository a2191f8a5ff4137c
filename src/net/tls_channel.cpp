/*
 * Runs TLS through OpenSSL over a descriptor that stays the caller's. TlsChannel::open builds a
 * context and session, drives the handshake under a time budget and hands back a channel once it
 * succeeds, with the certificate's verify status. read and write then move data, and
 * failedTransfer turns a non-positive OpenSSL result into a return value, an errno and, for
 * lasting failures, an Error. It also sets failed_, which keeps shutdown from using a session that
 * has ended or broken.
 */
#include "net/tls_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/darwin_errno.h"
#include "net/openssl_text.h"
#include "net/tls_context.h"

namespace ha {

Error tlsError(int code, std::optional<std::string> description) {
  return Error(std::string(code >= 0 ? kPOSIXErrorDomain : kOSStatusErrorDomain), code, std::move(description));
}

void initTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

namespace {

// The socket's pending error, else the errno of the failed call, as a Darwin code; an
// orderly close in the middle of a handshake has neither and counts as a reset.
int systemCallFailureCode(int fd, int savedErrno) {
  // Reading SO_ERROR also clears it, so a second call for the same failure could give a different
  // code.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = 0;
  const int linuxCode = pending != 0 ? pending : savedErrno;
  return linuxCode != 0 ? darwinErrno(linuxCode) : kDarwinECONNRESET;
}

// Restores the socket's own file status flags when the handshake is over.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    // Non-blocking mode lets the poll in open() enforce the budget; a blocking handshake could
    // wait on a silent peer without end. If the flags cannot be read, neither constructor nor
    // destructor changes them.
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingScope() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }

 private:
  int fd_;
  int flags_;
};

std::string nameEntry(X509_NAME* name, int nid) {
  char text[257] = {};
  if (!name || X509_NAME_get_text_by_NID(name, nid, text, sizeof text) < 0) return "";
  return text;
}

}  // namespace

TlsChannel::Opened TlsChannel::open(const TlsSettings& settings, int fd, bool server, double timeoutSeconds) {
  initTls();
  // A budget that is not a plain number of seconds must not turn into an endless wait.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0) timeoutSeconds = 0;
  Opened result;
  SSL_CTX* context = buildTlsContext(settings, server, result.error);
  if (!context) return result;
  SSL* session = SSL_new(context);
  if (!session || SSL_set_fd(session, fd) != 1) {
    result.error = tlsError(kDarwinENOMEM, takeOpenSSLError().reason);
    SSL_free(session);
    SSL_CTX_free(context);
    return result;
  }
  // From here the channel owns the session and context, so an early return frees both. nonBlocking
  // is declared after it, so the flags are restored before the session is freed.
  std::unique_ptr<TlsChannel> channel(new TlsChannel(context, session));

  NonBlockingScope nonBlocking(fd);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // SSL_get_error consults the thread's error queue as well as the result, so leftovers from
    // earlier calls could be taken for this failure. errno is zeroed so that a stale value is not
    // reported either.
    ERR_clear_error();
    errno = 0;
    const int r = server ? SSL_accept(session) : SSL_connect(session);
    if (r == 1) break;
    const int savedErrno = errno;
    const int kind = SSL_get_error(session, r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_CONNECT ||
        kind == SSL_ERROR_WANT_ACCEPT) {
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (waited > timeoutSeconds) {
        result.error = tlsError(kDarwinETIMEDOUT, "Timeout during SSL handshake");
        return result;
      }
      // Wake as soon as the peer moves; never wait past the budget by more than a slice.
      const double left = std::clamp(timeoutSeconds - waited, 0.0, 1.0) + 0.01;
      // With a budget of 5 seconds and 4.7 gone, the wait is about 310 ms; with 30 and 2 gone it
      // is about 1010 ms. Then the handshake is tried again.
      pollfd p{fd, short(kind == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, int(left * 1000));
      continue;
    }
    OpenSSLError queued = takeOpenSSLError();
    int code = kind == SSL_ERROR_SYSCALL ? systemCallFailureCode(fd, savedErrno) : kind;
    std::optional<std::string> description;
    if (!queued.reason.empty()) description = queued.reason;
    result.verifyStatus = SSL_get_verify_result(session);
    // A rejected certificate takes precedence: the caller sees EACCES and the verification text
    // rather than the general handshake failure.
    if (result.verifyStatus != X509_V_OK) {
      code = kDarwinEACCES;
      description = X509_verify_cert_error_string(result.verifyStatus);
    }
    result.error = tlsError(code, description);
    return result;
  }
  // Reported on success too, because a context that does not enforce verification can finish the
  // handshake with a bad certificate.
  result.verifyStatus = SSL_get_verify_result(session);
  result.channel = std::move(channel);
  return result;
}

TlsChannel::~TlsChannel() {
  SSL_free(session_);
  SSL_CTX_free(context_);
}

ssize_t TlsChannel::read(void* buffer, size_t count, std::optional<Error>& error) {
  if (count == 0) return 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_read(session_, buffer, int(std::min<size_t>(count, 0x7fffffff)));
  return r > 0 ? r : failedTransfer(r, true, error);
}

ssize_t TlsChannel::write(const void* buffer, size_t count, std::optional<Error>& error) {
  if (count == 0) return 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write(session_, buffer, int(std::min<size_t>(count, 0x7fffffff)));
  return r > 0 ? r : failedTransfer(r, false, error);
}

ssize_t TlsChannel::failedTransfer(int result, bool reading, std::optional<Error>& error) {
  const int savedErrno = errno;
  const int kind = SSL_get_error(session_, result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    // Not a failure: 0 with EAGAIN tells the caller to try again later, and failed_ stays unset.
    errno = EAGAIN;
    return 0;
  }
  failed_ = true;
  OpenSSLError queued = takeOpenSSLError();
  std::optional<std::string> reason;
  if (!queued.reason.empty()) reason = queued.reason;
  if (kind == SSL_ERROR_SYSCALL) {
    error = tlsError(systemCallFailureCode(SSL_get_fd(session_), savedErrno), reason);
    // The connection reads errno: 0 is the peer's orderly close.
    errno = reading || savedErrno != 0 ? savedErrno : EPIPE;
  } else {
    error = tlsError(kind, reading ? std::optional<std::string>("Library error.") : reason);
    // A closing message from the peer ends reading with errno 0; other failures on this branch
    // give EPROTO.
    errno = reading && kind == SSL_ERROR_ZERO_RETURN ? 0 : EPROTO;
  }
  return -1;
}

// Counts bytes already decrypted inside the session, which a poll on the descriptor cannot show.
int TlsChannel::pendingBytes() const { return SSL_pending(session_); }

std::string TlsChannel::cipherDescription() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(session_);
  if (!cipher) return "";
  char text[512] = {};
  SSL_CIPHER_description(cipher, text, sizeof text);
  std::string description(text);
  while (!description.empty() && (description.back() == '\n' || description.back() == ' ')) description.pop_back();
  return description;
}

std::string TlsChannel::protocolVersion() const { return SSL_get_version(session_); }

long TlsChannel::verifyResult() const { return SSL_get_verify_result(session_); }

std::optional<PeerCertificateInfo> TlsChannel::peerCertificate() const {
  // This call adds a reference, released by X509_free below. The names belong to the certificate,
  // so their text is copied out before that.
  X509* peer = SSL_get1_peer_certificate(session_);
  if (!peer) return std::nullopt;
  PeerCertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(peer);
  info.issuerOrganization = nameEntry(X509_get_issuer_name(peer), NID_organizationName);
  info.country = nameEntry(subject, NID_countryName);
  info.stateOrProvince = nameEntry(subject, NID_stateOrProvinceName);
  info.locality = nameEntry(subject, NID_localityName);
  info.organization = nameEntry(subject, NID_organizationName);
  info.organizationUnit = nameEntry(subject, NID_organizationalUnitName);
  info.commonName = nameEntry(subject, NID_commonName);
  info.emailAddress = nameEntry(subject, NID_pkcs9_emailAddress);
  X509_free(peer);
  return info;
}

void TlsChannel::shutdown() {
  // OpenSSL does not allow a shutdown after a fatal error on the session.
  if (failed_) return;
  ERR_clear_error();
  // One attempt: the peer's answer is not waited for, and a dead socket must not stall.
  SSL_shutdown(session_);
  ERR_clear_error();
}

}  // namespace ha
