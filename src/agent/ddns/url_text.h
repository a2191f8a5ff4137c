#pragma once
// URL text helpers of the fetcher and the updaters.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// Every byte outside the unreserved set (letters, digits, "-._~") as %XX, so that a value
// cannot add parameters or change the request it is put into.
std::string percentEncodeQueryValue(std::string_view value);

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  int port = 0;        // the scheme's default when the URL names none
};

// Nothing for text that is not an absolute URL with a host.
std::optional<URLParts> urlParts(std::string_view url);
// `reference` (absolute or relative, as in a Location field) resolved against `base`.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// "scheme://host:port" only: user names, passwords, paths and queries may carry secrets
// (account hashes, update tokens), so log lines name nothing more.
std::string urlForLog(std::string_view url);

}  // namespace ha
