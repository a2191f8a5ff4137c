#pragma once
// The URLs and credentials a server volume is mounted with again, tried in order until one
// mounts (each through mountVolumeWithURL, server_mounts.h).
//
// Credentials placed in a URL get strict RFC 3986 user-information escaping: every byte
// but the unreserved ones (letters, digits, "-", ".", "_", "~") is percent-encoded, so a
// password holding "@", ":", "/" or ";" can never change the host or the share the URL
// names. Log lines name a URL only without its user information.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ha::ops {

struct ServerMountAttempt {
  std::string url;
  std::optional<std::string> user, password;  // passed beside the URL; none when inside it or not given
  friend bool operator==(const ServerMountAttempt&, const ServerMountAttempt&) = default;
};

// "p@ss:/;" → "p%40ss%3A%2F%3B".
std::string escapeUserInfo(std::string_view text);

// A URL text with the bytes no URL may hold as they are (blanks, quotes, "%", non-ASCII, ...)
// percent-encoded; the delimiters of a URL stay.
std::string escapeURLText(std::string_view text);

// Mounting a URL with an optional user and password. For "smb", "cifs" and "ftp" (in lower
// case, as the scheme is compared): with both credentials given and user information in
// the URL, that information is replaced: "smb://DOM;x@server/share" with u, p is mounted as
// "smb://DOM;u:p@server/share" alone; "smb://x@server/share" as "smb://server/share" with
// the escaped u and p beside it. Without a domain, a second attempt passes the caller's
// credentials as given (when they differ from the first's). Any other scheme: the URL with
// the credentials as given (an empty password as none).
std::vector<ServerMountAttempt> serverURLMountAttempts(const std::string& url, const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password);

// Mounting from a recorded SMB URL ("cifs" mount record). As above, and a user "DOM\u"
// (backslash) names the domain DOM when the URL's user information has none. A domain
// gives one attempt only.
std::vector<ServerMountAttempt> smbRecordMountAttempts(const std::string& recordURL,
                                                       const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password);

// Mounting from a recorded FTP URL: the escaped user and password go into the URL, in
// place of any user information it had ("ftp://host/path" → "ftp://u:p@host/path").
ServerMountAttempt ftpRecordMountAttempt(const std::string& recordURL, const std::string& user,
                                         const std::string& password);

// The log lines of a URL mount that failed with `code`, naming the URL without its user
// information: two lines for the SMB family and FTP, one otherwise.
std::vector<std::string> serverURLMountFailureLines(const std::string& url, int32_t code);

}  // namespace ha::ops
