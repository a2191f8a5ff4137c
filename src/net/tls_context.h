#pragma once
// Building the TLS library's context for one session from TlsSettings.
#include <optional>

#include "base/errors.h"
#include "net/tls_channel.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace ha {

// The context for the server or the client side; null with `error` set when the method
// is unsupported or the certificate, key or verification locations cannot be loaded. A
// cipher list that the library rejects leaves its defaults in place and is no error.
SSL_CTX* buildTlsContext(const TlsSettings& settings, bool server, std::optional<Error>& error);

// Accepts a self-signed certificate at depth 0; otherwise keeps the library's verdict.
int allow_self_signed_cert_verify_callback(int preverified, X509_STORE_CTX* store);

}  // namespace ha
