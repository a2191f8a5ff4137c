/*
 * Builds an SSL_CTX from TlsSettings in a fixed order: protocol range, write modes, ciphers, peer
 * verification, then certificate, key and authority locations. The loading helpers hand a failure
 * back through `error`, and the half-built context is freed before null is returned. Error codes
 * and texts come from the library's per-thread error queue, so the queue is emptied at the start
 * and again after a tolerated failure.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/darwin_errno.h"
#include "net/openssl_text.h"
#include "net/tls_policy.h"

namespace ha {

namespace {

// The first queued library error as the session's error.
Error queuedError(std::optional<std::string> description = std::nullopt) {
  OpenSSLError queued = takeOpenSSLError();
  if (!description && !queued.reason.empty()) description = queued.reason;
  // Clearing the top bit keeps the int non-negative; tlsError would put a negative code in the
  // OSStatus domain. The system-error test needs the unmasked code, because OpenSSL marks such
  // errors with that very bit.
  int code = int(queued.code & 0x7fffffff);
  // A system call's failure carries its errno; the client reads Darwin numbers.
  if (ERR_SYSTEM_ERROR(queued.code)) code = darwinErrno(ERR_GET_REASON(queued.code));
  // A failure that queued nothing still must not read as success.
  if (code == 0) code = kDarwinEINVAL;
  return tlsError(code, description);
}

// Loading a key that does not match the loaded certificate fails inside the load already.
Error keyLoadError() {
  // Peeking leaves the entry queued, so queuedError can still take its code; a mismatch changes
  // only the description.
  const unsigned long first = ERR_peek_error();
  if (ERR_GET_LIB(first) == ERR_LIB_X509 && ERR_GET_REASON(first) == X509_R_KEY_VALUES_MISMATCH) {
    return queuedError("Private key validation failed");
  }
  return queuedError();
}

// Objects in memory win over files, and the first failure ends the loading. The certificate goes
// in before the key so that the library can compare the two while loading the key.
bool loadCertificateAndKey(SSL_CTX* context, const TlsSettings& s, std::optional<Error>& error) {
  bool loadedAny = false;
  if (s.certificate) {
    if (SSL_CTX_use_certificate(context, s.certificate->directRef()) != 1) return error = queuedError(), false;
    loadedAny = true;
  } else if (s.certificateFile) {
    if (SSL_CTX_use_certificate_chain_file(context, s.certificateFile->c_str()) != 1) {
      return error = queuedError(), false;
    }
    loadedAny = true;
  }
  if (s.privateKey) {
    if (SSL_CTX_use_PrivateKey(context, s.privateKey->directRef()) != 1) return error = keyLoadError(), false;
    loadedAny = true;
  } else if (s.privateKeyFile) {
    if (SSL_CTX_use_PrivateKey_file(context, s.privateKeyFile->c_str(), SSL_FILETYPE_PEM) != 1) {
      return error = keyLoadError(), false;
    }
    loadedAny = true;
  }
  // A key without any certificate fails here too, while a certificate without a key is not
  // checked.
  if (loadedAny && (s.privateKey || s.privateKeyFile) && SSL_CTX_check_private_key(context) != 1) {
    error = queuedError("Private key validation failed");
    return false;
  }
  if (s.certificateAuthorityFile || s.certificateAuthorityDirectory) {
    // Either location may be null, but the library refuses two nulls, hence the condition above.
    const char* file = s.certificateAuthorityFile ? s.certificateAuthorityFile->c_str() : nullptr;
    const char* directory = s.certificateAuthorityDirectory ? s.certificateAuthorityDirectory->c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(context, file, directory) != 1) return error = queuedError(), false;
  }
  return true;
}

}  // namespace

int allow_self_signed_cert_verify_callback(int preverified, X509_STORE_CTX* store) {
  if (!preverified && X509_STORE_CTX_get_error(store) == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
      X509_STORE_CTX_get_error_depth(store) == 0) {
    // The stored error becomes the session's verification result, so returning 1 alone would let
    // the handshake go on but still report the self-signed error.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return preverified;
}

// The caller owns the returned context and must free it.
SSL_CTX* buildTlsContext(const TlsSettings& s, bool server, std::optional<Error>& error) {
  ERR_clear_error();
  auto versions = tlsVersionsForMethod(s.methodIndex);
  if (!versions) {
    error = tlsError(kParamErr, "Invalid SSL method.");
    return nullptr;
  }
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!context) {
    error = queuedError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, versions->minimum);
  SSL_CTX_set_max_proto_version(context, versions->maximum);
  // A write may finish after part of the data, and a retry may pass the same bytes at another
  // address; without the second mode the library fails such a retry.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server && s.serverDictatesCiphers) SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (s.cipherList) {
    // In cipher list syntax "!" removes suites for good, so the suffix wins over whatever the list
    // names: "AES256" becomes "AES256:!aNULL:!eNULL:!PSK".
    const std::string list = *s.cipherList + kTlsExcludedSuites;
    // The rejection is dropped from the queue, or a later loading failure would be reported with
    // this older error.
    if (SSL_CTX_set_cipher_list(context, list.c_str()) != 1) ERR_clear_error();
  }
  switch (s.verificationStrength) {
    case 0:
      SSL_CTX_set_verify(context, SSL_VERIFY_NONE, allow_self_signed_cert_verify_callback);
      break;
    case 1:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, allow_self_signed_cert_verify_callback);
      break;
    default:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
      break;
  }
  if (!loadCertificateAndKey(context, s, error)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace ha
