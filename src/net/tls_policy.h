#pragma once
// What a TLS upgrade may ask for: the protocol versions behind a method index, the cipher
// list for an encryption strength, and the suites that are never offered.
#include <optional>
#include <string>

namespace ha {

// Protocol versions as the library numbers them; maximum 0 means the newest it has.
struct TlsVersionRange {
  int minimum = 0;
  int maximum = 0;
};

// Method indexes of the upgrade request. SSL 2.0 (1) and SSL 3.0 (2) do not exist in the
// library and TLS 1.0 (4) and TLS 1.1 (5) are obsolete: those four have no range. 6 is
// exactly TLS 1.2; every other index negotiates TLS 1.2 or newer.
inline constexpr int kTlsMethodSSLv2 = 1;
inline constexpr int kTlsMethodSSLv3 = 2;
inline constexpr int kTlsMethodFlexible = 3;
inline constexpr int kTlsMethodTLSv1 = 4;
inline constexpr int kTlsMethodTLSv1_1 = 5;
inline constexpr int kTlsMethodTLSv1_2 = 6;

std::optional<TlsVersionRange> tlsVersionsForMethod(int methodIndex);
inline bool isTlsMethodSupported(int methodIndex) { return tlsVersionsForMethod(methodIndex).has_value(); }

// The cipher list for an upgrade (the library's syntax, TLS 1.2 and older suites; TLS 1.3
// keeps the library's own strong suites). `strength` is the configured key strength in
// bits, before it is raised to the smallest key that loads:
//   backwards-compatible, method neither 3 nor 6: HIGH above 1024, MEDIUM above 512, else LOW
//   otherwise: AES256 above 1024, AES128 above 512, else MEDIUM
std::string tlsCipherListForStrength(bool backwardsCompatible, int methodIndex, int strength);

// Appended to every cipher list a context is given: anonymous, null and pre-shared-key
// suites are never offered, whatever the list says.
inline constexpr const char* kTlsExcludedSuites = ":!aNULL:!eNULL:!PSK";

}  // namespace ha
