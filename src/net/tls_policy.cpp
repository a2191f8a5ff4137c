/*
 * Maps a method index to a protocol range and a key strength to an OpenSSL cipher string, keeping
 * no state.
 */
#include "net/tls_policy.h"

#include <openssl/ssl.h>

namespace ha {

std::optional<TlsVersionRange> tlsVersionsForMethod(int methodIndex) {
  switch (methodIndex) {
    case kTlsMethodSSLv2:
    case kTlsMethodSSLv3:
    case kTlsMethodTLSv1:
    case kTlsMethodTLSv1_1:
      return std::nullopt;
    case kTlsMethodTLSv1_2:
      return TlsVersionRange{TLS1_2_VERSION, TLS1_2_VERSION};
    default:
      return TlsVersionRange{TLS1_2_VERSION, 0};
  }
}

std::string tlsCipherListForStrength(bool backwardsCompatible, int methodIndex, int strength) {
  const bool legacyTable = backwardsCompatible && methodIndex != kTlsMethodFlexible && methodIndex != kTlsMethodTLSv1_2;
  const char* group;
  if (strength > 1024) {
    group = legacyTable ? "HIGH" : "AES256";
  } else if (strength > 512) {
    group = legacyTable ? "MEDIUM" : "AES128";
  } else {
    group = legacyTable ? "LOW" : "MEDIUM";
  }
  // Strength 1024 is not above 1024, so with method 6 the result is "-ALL:AES128:!NULL".
  return std::string("-ALL:") + group + ":!NULL";
}

}  // namespace ha
