#pragma once
// What the update check needs to know about the vendor's server, read from the information
// list: the script address (https only), the download hosts an update may come from, the
// framing of the reply digest (the server computes the same), and the public key that
// signs downloads. Without a key no update is ever offered.
#include <optional>
#include <string>
#include <vector>

namespace ha {

class Bundle;

struct UpdateSettings {
  std::string scriptAddress;
  std::vector<std::string> allowedDownloadHosts;
  // The digest text starts with the framing, "%d" standing for the request number; each
  // reply line follows as key, keySeparator, value, lineSeparator (the last separator
  // removed); then every replacedCharacter becomes replacement.
  std::string digestFraming;
  std::string digestKeySeparator;
  std::string digestLineSeparator;
  std::string digestReplacedCharacter;
  std::string digestReplacement;
  // Ed25519 public key, PEM ("-----BEGIN PUBLIC KEY-----").
  std::optional<std::string> downloadPublicKey;

  // The keys "HAUpdate..." of the bundle's information list; missing texts stay empty (an
  // empty or non-https script address makes every check fail).
  static UpdateSettings fromBundle(Bundle& bundle);
};

}  // namespace ha
