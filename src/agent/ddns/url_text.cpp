/*
 * Leaves URL parsing to libcurl's URL API, the library that also makes the connection, so checks
 * on scheme, host and port agree with where a request goes. Text that cannot be parsed yields
 * nothing instead of a partial result.
 */
#include "agent/ddns/url_text.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace ha {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string percentEncodeQueryValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type keeps bytes above 127 from giving a negative table index. '&' is 0x26, so
  // its halves 2 and 6 give "%26".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<URLParts> urlParts(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  // The flag fills in the scheme's port, so an https URL without one and one naming 443 compare as
  // the same origin.
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  URLParts out;
  out.scheme = lower(*scheme);
  out.host = lower(*host);
  // An IPv6 literal such as "[::1]" becomes "::1".
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = port ? std::atoi(port->c_str()) : 0;
  return out;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The handle already holds the base, so curl resolves a relative reference against it; an
  // absolute one replaces it.
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

std::string urlForLog(std::string_view url) {
  auto p = urlParts(url);
  if (!p) return "(unusable URL)";
  return p->scheme + "://" + p->host + ":" + std::to_string(p->port);
}

}  // namespace ha
