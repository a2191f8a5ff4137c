#pragma once
// The TLS upgrade of a session: which method indexes a client may ask for, the delegate
// made for one upgrade (a fresh key and self-signed certificate, held in memory only), and
// the hand-off that attaches it after the clear-text reply went out.
//
// Between the reply and the handshake the delegate waits with whoever serves the session
// (the agent keeps it in the session's record); only the connection's own command thread
// sets, takes or drops it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/secure_socket_delegate.h"

class VLNCommandServerConnection;

namespace ha {

inline constexpr const char* kInvalidSSLMethodText = "Invalid SSL method.";
inline constexpr const char* kSSLAlreadyRunningText = "SSL already running.";
inline constexpr const char* kNoSecurityDelegateText = "Could not instantiate security delegate.";

// With backwards-compatible security the client's older indexes 2 to 6 are allowed, else
// only 3 and 6; of those, indexes without a protocol here (2, 4, 5) are never allowed.
bool isSessionTlsMethodAllowed(int methodIndex, bool backwardsCompatible);

struct SessionTlsRequest {
  int methodIndex = kTlsMethodFlexible;
  bool backwardsCompatible = false;
  int strength = 1024;       // the configured encryption strength in bits
  int64_t serialNumber = 0;  // the certificate's serial: the session counter
  std::string commonName;    // the listener's host name
  // The key for this upgrade alone (tls_key_pool.h); null: one is made here.
  std::shared_ptr<VLNPKey> key;
};

// A server delegate with its own key (the request's, or one made here of at least
// VLNPKey::kMinimumBits) and self-signed SHA-256 certificate and the cipher list for the
// strength; null when the method has no protocol here or the key or certificate cannot be
// made. Takes no lock: key generation may take a while.
std::shared_ptr<VLNSecureSocketDelegate> makeSessionTlsDelegate(const SessionTlsRequest& request);

// The post-send step: attaches the delegate that waited for the reply and runs the
// handshake (bounded by the connection's connectionTimeout) on the calling thread.
// Runs the handshake of the delegate that waited (none: null, or TLS already runs, a
// success). On failure its command thread is told to stop; the failure is the reply
// write's, and ends the session.
SocketStatus startPendingSessionTls(VLNCommandServerConnection& connection,
                                    std::shared_ptr<VLNSecureSocketDelegate> pending);

}  // namespace ha
