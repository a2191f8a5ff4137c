/*
 * Runs the TLS session of one connection. A start opens a channel from a copy of the settings,
 * checks the peer and then publishes the session; reads and writes pass through
 * transferThroughSession until the end call releases it. The object's thread lock covers the
 * channel and is taken before monitor_, which covers the settings and peer information for short
 * copies. Validity, session connection and pending byte count are atomics, so they can be read
 * while a transfer holds the thread lock.
 */
#include "net/secure_socket_delegate.h"

#include <cctype>
#include <cerrno>

#include <openssl/x509.h>

#include "net/object_lock.h"
#include "net/tls_policy.h"

namespace ha {

std::shared_ptr<VLBObject> SecureDelegateObjectCopy::copy() const { return copySecureDelegate(); }

std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> SecureDelegateProtocolCopy::copy() const {
  return copySecureDelegate();
}

}  // namespace ha

namespace {

// Client-side refusals after a completed handshake (Darwin's ENEEDAUTH and ENOPOLICY).
constexpr int kPeerCertificateMissing = 81;
constexpr int kHostNameMismatch = 103;

// The names must agree over their full length, and a * has no special meaning. The casts are
// needed because tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

void VLNSecureSocketDelegate::initSSL() { ha::initTls(); }

std::shared_ptr<VLNSecureSocketDelegate> VLNSecureSocketDelegate::initWithSSLProtocol(int methodIndex) {
  initSSL();
  return std::shared_ptr<VLNSecureSocketDelegate>(new VLNSecureSocketDelegate(methodIndex));
}

VLNSecureSocketDelegate::VLNSecureSocketDelegate(int methodIndex) { settings_.methodIndex = methodIndex; }

VLNSecureSocketDelegate::VLNSecureSocketDelegate(const VLNSecureSocketDelegate& source)
    : ha::SecureDelegateObjectCopy(source) {
  // The source's lock is enough, as nobody else can see the new object yet. Members not assigned
  // here keep their defaults, so the copy starts without a channel or peer information.
  std::lock_guard<std::mutex> g(source.monitor_);
  settings_ = source.settings_;
}

// A session still here was never ended by its connection, whose socket may be closed and
// its number reused by now: the session is released without writing anything.
VLNSecureSocketDelegate::~VLNSecureSocketDelegate() = default;

std::shared_ptr<VLNSecureSocketDelegate> VLNSecureSocketDelegate::copySecureDelegate() const {
  return std::shared_ptr<VLNSecureSocketDelegate>(new VLNSecureSocketDelegate(*this));
}

// --- Session

ha::TlsSettings VLNSecureSocketDelegate::settingsSnapshot() const {
  std::lock_guard<std::mutex> g(monitor_);
  return settings_;
}

ha::SocketStatus VLNSecureSocketDelegate::startSecureSessionOnConnection(VLNSocketConnection* connection) {
  ha::ObjectLock lock(*this);
  if (!connection) return ha::SocketStatus::failed(ha::kDarwinEINVAL, "Invalid socket connection");
  // Cleared early so that a start whose handshake fails does not leave the cipher description of
  // an earlier session.
  connection->setAuxDetails(std::nullopt);
  const ha::FourCC role = connection->role();
  if (role != ha::kRoleServer && role != ha::kRoleClient) {
    return ha::SocketStatus::failed(ha::kDarwinENOTSOCK, "Invalid role for connection.");
  }
  // A second start replaces the running session. This comes after the argument checks, so a wrong
  // role leaves that session open.
  releaseSession();

  // The handshake works on a copy, so monitor_ is not held while it waits for the peer. Settings
  // changed meanwhile count from the next start.
  const ha::TlsSettings settings = settingsSnapshot();
  auto opened =
      ha::TlsChannel::open(settings, connection->socket(), role == ha::kRoleServer, connection->connectionTimeout());
  {
    std::lock_guard<std::mutex> g(monitor_);
    // Stored before the failure return below, so the result of a failed handshake is kept as well.
    peerVerifyStatus_ = opened.verifyStatus;
  }
  if (!opened.channel) {
    if (!opened.error) return ha::SocketStatus::failed(ha::kDarwinEIO, "SSL handshake failed");
    return ha::SocketStatus::failed(int(opened.error->code()), opened.error->description().value_or(""));
  }
  // The channel must be in place first: collectPeerCertificateInfo reads from it, and the common
  // name checked below comes from what that call stores.
  channel_ = std::move(opened.channel);
  collectPeerCertificateInfo();
  connection->setAuxDetails(channel_->cipherDescription());

  // The server side skips these checks, and so does a client with strength 0. At strength 2 a
  // certificate with another host's name passes here; at strength 3 it ends the session with
  // kHostNameMismatch.
  if (role == ha::kRoleClient && settings.verificationStrength >= 1) {
    const auto commonName = peerCerificateCommonName();
    if (!commonName) {
      releaseSession();
      return ha::SocketStatus::failed(kPeerCertificateMissing, "Peer certificate does not exist.");
    }
    if (settings.verificationStrength == 3 && !equalsIgnoringCase(connection->host().value_or(""), *commonName)) {
      releaseSession();
      return ha::SocketStatus::failed(kHostNameMismatch, "Host name validation failed.");
    }
  }
  // The valid flag is set last, so a thread that sees it also finds the byte count and connection
  // of this session.
  pendingBytes_.store(channel_->pendingBytes());
  sessionConnection_.store(connection);
  sessionIsValid_.store(true);
  return {};
}

// Does no harm without a channel. shutdown comes before reset because the close notification is
// sent through the channel. Peer information is left alone, so after a refused host name the
// caller can still read the certificate's fields.
void VLNSecureSocketDelegate::releaseSession() {
  if (channel_) {
    channel_->shutdown();
    channel_.reset();
  }
  sessionIsValid_.store(false);
  pendingBytes_.store(0);
}

void VLNSecureSocketDelegate::endSecureSessionOnConnection(VLNSocketConnection* connection) {
  ha::ObjectLock lock(*this);
  if (!channel_) return;  // nothing runs: closing a connection that never got this far
  if (!checkConnection(connection)) return;
  clearPeerCertificateInfo();
  releaseSession();
}

// Compares addresses without using the connection. The null test matters because
// sessionConnection_ starts as null and would otherwise match a null argument.
bool VLNSecureSocketDelegate::checkConnection(VLNSocketConnection* connection) const {
  return connection != nullptr && connection == sessionConnection_.load();
}

ssize_t VLNSecureSocketDelegate::transferThroughSession(VLNSocketConnection* connection, const Transfer& transfer) {
  // Held for the whole transfer, so the channel cannot be released under it; an end call from
  // another thread waits.
  ha::ObjectLock lock(*this);
  // Another connection than the session's, or no session.
  if (!checkConnection(connection) || !channel_) return errno = EINVAL, -1;
  std::optional<ha::Error> error;
  const ssize_t k = transfer(*channel_, error);
  const int savedErrno = errno;
  // The channel can decrypt more than the caller asked for. If 1000 bytes arrive and 100 are read,
  // 900 stay here, and dataAvailableOnConnection must report them even though the socket itself
  // may be silent. errno is saved first because this call may change it.
  pendingBytes_.store(channel_->pendingBytes());
  // The connection fails with the errno; the library's own code adds nothing it acts on.
  errno = savedErrno;
  return k;
}

ssize_t VLNSecureSocketDelegate::readBytes(size_t count, void* buffer, VLNSocketConnection* connection) {
  return transferThroughSession(connection, [&](ha::TlsChannel& channel, std::optional<ha::Error>& error) {
    return channel.read(buffer, count, error);
  });
}

ssize_t VLNSecureSocketDelegate::writeBytes(size_t count, const void* buffer, VLNSocketConnection* connection) {
  return transferThroughSession(connection, [&](ha::TlsChannel& channel, std::optional<ha::Error>& error) {
    return channel.write(buffer, count, error);
  });
}

bool VLNSecureSocketDelegate::dataAvailableOnConnection(VLNSocketConnection* connection) {
  if (!checkConnection(connection)) return false;
  return pendingBytes_.load() > 0;
}

std::optional<std::string> VLNSecureSocketDelegate::negotiatedProtocolVersion() const {
  // The cast is there because ObjectLock takes a non-const object. Unlike the readiness test, this
  // waits for a running transfer.
  auto* self = const_cast<VLNSecureSocketDelegate*>(this);
  ha::ObjectLock lock(*self);
  if (!channel_) return std::nullopt;
  return channel_->protocolVersion();
}

// --- Peer certificate

void VLNSecureSocketDelegate::clearPeerCertificateInfo() {
  std::lock_guard<std::mutex> g(monitor_);
  peer_.reset();
  peerVerifyStatus_ = 0;
}

void VLNSecureSocketDelegate::collectPeerCertificateInfo() {
  // startSecureSessionOnConnection calls this with the same lock held, so the lock has to be
  // re-entrant.
  ha::ObjectLock lock(*this);
  if (!channel_) return;
  auto info = channel_->peerCertificate();
  const long status = channel_->verifyResult();
  // Taken only after the channel was asked, then both values change together, so a reader never
  // pairs one certificate with another's result.
  std::lock_guard<std::mutex> g(monitor_);
  peer_ = std::move(info);
  peerVerifyStatus_ = status;
}

bool VLNSecureSocketDelegate::peerCertifcateExists() const {
  std::lock_guard<std::mutex> g(monitor_);
  return peer_.has_value();
}

bool VLNSecureSocketDelegate::peerCertifcateIsValid() const {
  std::lock_guard<std::mutex> g(monitor_);
  // Both tests are needed: the status is also 0, which is X509_V_OK, before a session and after
  // clearPeerCertificateInfo.
  return peer_.has_value() && peerVerifyStatus_ == X509_V_OK;
}

long VLNSecureSocketDelegate::peerCertificateStatus() const {
  std::lock_guard<std::mutex> g(monitor_);
  return peer_ ? peerVerifyStatus_ : 50;
}

// Each getter returns a copy made under the lock, which stays usable after the peer information is
// cleared.
#define PEER_FIELD(getter, field)                                      \
  std::optional<std::string> VLNSecureSocketDelegate::getter() const { \
    std::lock_guard<std::mutex> g(monitor_);                           \
    if (!peer_) return std::nullopt;                                   \
    return peer_->field;                                               \
  }
PEER_FIELD(peerCerificateIssuerName, issuerOrganization)
PEER_FIELD(peerCerificateCountry, country)
PEER_FIELD(peerCerificateStateOrProvince, stateOrProvince)
PEER_FIELD(peerCerificateLocality, locality)
PEER_FIELD(peerCerificateOrganization, organization)
PEER_FIELD(peerCerificateOrganizationUnit, organizationUnit)
PEER_FIELD(peerCerificateCommonName, commonName)
PEER_FIELD(peerCerificateEmailAddress, emailAddress)
#undef PEER_FIELD

// --- Settings

#define SETTING(Type, getter, setter, field)         \
  Type VLNSecureSocketDelegate::getter() const {     \
    std::lock_guard<std::mutex> g(monitor_);         \
    return settings_.field;                          \
  }                                                  \
  void VLNSecureSocketDelegate::setter(Type value) { \
    std::lock_guard<std::mutex> g(monitor_);         \
    settings_.field = std::move(value);              \
  }
SETTING(std::shared_ptr<VLNX509Certificate>, certificate, setCertificate, certificate)
SETTING(std::shared_ptr<VLNPKey>, privateKey, setPrivateKey, privateKey)
SETTING(std::optional<std::string>, certificateFile, setCertificateFile, certificateFile)
SETTING(std::optional<std::string>, privateKeyFile, setPrivateKeyFile, privateKeyFile)
SETTING(std::optional<std::string>, certificateAuthorityFile, setCertificateAuthorityFile, certificateAuthorityFile)
SETTING(std::optional<std::string>, certificateAuthorityDirectory, setCertificateAuthorityDirectory,
        certificateAuthorityDirectory)
SETTING(int, certificateVerificationStrength, setCertificateVerificationStrength, verificationStrength)
SETTING(bool, serverDictatesCiphers, setServerDictatesCiphers, serverDictatesCiphers)
SETTING(std::optional<std::string>, cipherList, setCipherList, cipherList)
#undef SETTING

int VLNSecureSocketDelegate::methodIndex() const {
  // Written out because SETTING would add a setter, and the index is fixed when the delegate is
  // made.
  std::lock_guard<std::mutex> g(monitor_);
  return settings_.methodIndex;
}
