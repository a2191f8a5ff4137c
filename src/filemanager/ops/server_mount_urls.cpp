/*
 * Works out which URL and credentials a server mount is tried with, and in what order, without
 * mounting anything itself. The two list builders escape the credentials and cut the user
 * information out of the URL. They then write the credentials back into the URL when a domain is
 * known, or hand them over beside it through withRetry. The FTP record builder always writes them
 * into the URL. Everything is computed from the arguments alone, so no state is shared between
 * calls.
 */
#include "filemanager/ops/server_mount_urls.h"

#include <cstdio>

#include "base/string_additions.h"
#include "filemanager/ops/server_mounts.h"

namespace ha::ops {
namespace {

std::string schemeOf(const std::string& url) {
  const size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

struct Escaped {
  std::string user, password;
};

// Both credentials escaped when both are given.
std::optional<Escaped> escapedCredentials(const std::optional<std::string>& user,
                                          const std::optional<std::string>& password) {
  // One credential without the other counts as none here. A user given alone therefore leads
  // withRetry to try the bare URL first and the URL with that user second.
  if (!user || !password) return std::nullopt;
  return Escaped{escapeUserInfo(*user), escapeUserInfo(*password)};
}

struct Stripped {
  std::string url;                    // without its user information
  std::optional<std::string> domain;  // what stood before a ";" in it
  // Also the place to insert at in the shortened url, because the text before it is never changed.
  size_t userStart = 0;
};

// The URL with its user information (from after "://" through "@") taken out; none when
// it has no "@" there.
std::optional<Stripped> strippedUserInfo(const std::string& url) {
  const size_t userStart = schemeOf(url).size() + 3;
  const size_t at = url.find('@');
  if (at == std::string::npos || at < userStart) return std::nullopt;
  Stripped s;
  s.userStart = userStart;
  const size_t semicolon = url.find(';', userStart);
  if (semicolon != std::string::npos && semicolon < at) s.domain = url.substr(userStart, semicolon - userStart);
  s.url = url.substr(0, userStart) + url.substr(at + 1);
  return s;
}

std::string withUserInfo(const Stripped& s, const std::string& domain, const Escaped& e) {
  return s.url.substr(0, s.userStart) + domain + ";" + e.user + ":" + e.password + "@" + s.url.substr(s.userStart);
}

// The attempt with escaped credentials, then (when they differ) the caller's own.
std::vector<ServerMountAttempt> withRetry(const std::string& url, const std::optional<Escaped>& escaped,
                                          const std::optional<std::string>& user,
                                          const std::optional<std::string>& password) {
  std::vector<ServerMountAttempt> attempts;
  if (escaped)
    attempts.push_back({url, escaped->user, escaped->password});
  else
    attempts.push_back({url, std::nullopt, std::nullopt});
  ServerMountAttempt raw{url, user, password};
  // User "u" with password "p" escapes to itself, so one attempt is enough; password "p@ss"
  // differs from "p%40ss" and adds a second.
  if (!(raw == attempts.front())) attempts.push_back(std::move(raw));
  return attempts;
}

}  // namespace

// Unreserved characters of RFC 3986 (besides letters and digits), and its delimiters.
constexpr std::string_view kUnreserved = "-._~";
constexpr std::string_view kURLKept = "-._~:/?#[]@!$&'()*+,;=";

std::string escapeUserInfo(std::string_view text) { return percentEncoded(text, kUnreserved); }

std::string escapeURLText(std::string_view text) { return percentEncoded(text, kURLKept); }

std::vector<ServerMountAttempt> serverURLMountAttempts(const std::string& url, const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password) {
  const std::string scheme = schemeOf(url);
  if (scheme != "smb" && scheme != "cifs" && scheme != "ftp") {
    const bool noPassword = !password || password->empty();
    return {{url, user, noPassword ? std::nullopt : password}};
  }
  const auto escaped = escapedCredentials(user, password);
  if (escaped) {
    if (auto s = strippedUserInfo(url)) {
      // The credentials now stand inside the URL, so none are passed beside it and there is no raw
      // variant to retry.
      if (s->domain) return {{withUserInfo(*s, *s->domain, *escaped), std::nullopt, std::nullopt}};
      return withRetry(s->url, escaped, user, password);
    }
  }
  return withRetry(url, escaped, user, password);
}

std::vector<ServerMountAttempt> smbRecordMountAttempts(const std::string& recordURL,
                                                       const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password) {
  auto escaped = escapedCredentials(user, password);
  // A record that holds a "%" is taken as escaped already; escaping it again would turn "%20" into
  // "%2520".
  const std::string url = recordURL.find('%') == std::string::npos ? escapeURLText(recordURL) : recordURL;
  if (escaped) {
    if (auto s = strippedUserInfo(url)) {
      std::optional<std::string> domain = s->domain;
      if (const size_t slash = escaped->user.find("%5C"); !domain && slash != std::string::npos) {
        domain = escaped->user.substr(0, slash);
        escaped->user = escaped->user.substr(slash + 3);
      }
      if (domain) return {{withUserInfo(*s, *domain, *escaped), std::nullopt, std::nullopt}};
      return withRetry(s->url, escaped, user, password);
    }
  }
  return withRetry(url, escaped, user, password);
}

ServerMountAttempt ftpRecordMountAttempt(const std::string& recordURL, const std::string& user,
                                         const std::string& password) {
  std::string url = recordURL.find('%') == std::string::npos ? escapeURLText(recordURL) : recordURL;
  const std::string credentials = escapeUserInfo(user) + ":" + escapeUserInfo(password);
  constexpr size_t kUserStart = 6;  // after "ftp://"
  if (url.size() < kUserStart) return {url, std::nullopt, std::nullopt};
  const size_t at = url.find('@');
  if (at == std::string::npos || at < kUserStart)
    url.insert(kUserStart, credentials + "@");
  else
    url.replace(kUserStart, at - kUserStart, credentials);
  return {url, std::nullopt, std::nullopt};
}

std::vector<std::string> serverURLMountFailureLines(const std::string& url, int32_t code) {
  const std::string shown = redactedURL(url);
  const std::string scheme = schemeOf(url);
  std::vector<std::string> lines;
  if (scheme == "smb" || scheme == "cifs" || scheme == "ftp")
    lines.push_back("mountURL:Mount of failed with error code: " + std::to_string(code));
  lines.push_back("URL mount of " + shown + " failed with error code: " + std::to_string(code));
  return lines;
}

}  // namespace ha::ops
