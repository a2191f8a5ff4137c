#pragma once
// The signature that makes a download acceptable: Ed25519, by the vendor's key, over
// "halvoagent-update\n" VERSION "\n" DOWNLOAD "\n" DOWNLOAD_SHA256 (the reply's texts as
// sent). The reply's own digest only shows that someone answered this request; this shows
// the vendor published the file.
#include <string>
#include <string_view>

namespace ha {

std::string downloadSignedText(std::string_view version, std::string_view download, std::string_view sha256Hex);

// True only for a well-formed PEM public key of type Ed25519, 64 hex digits of SHA-256 and
// a base64 signature that verifies over downloadSignedText.
bool verifyDownloadSignature(std::string_view publicKeyPEM, std::string_view version, std::string_view download,
                             std::string_view sha256Hex, std::string_view signatureBase64);

}  // namespace ha
