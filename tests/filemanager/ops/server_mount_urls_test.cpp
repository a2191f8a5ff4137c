// labels: unit
// The URLs a server volume is mounted with again, as tables: strict user-information
// escaping, the SMB, CIFS and FTP forms with and without a domain and their retries with
// the caller's credentials, the schemes left alone (upper-case SMB included), recorded
// SMB and FTP URLs, and log lines that never show a user name or password.
#include "filemanager/ops/server_mount_urls.h"

#include <gtest/gtest.h>

namespace {

using ha::ops::ServerMountAttempt;
using Attempts = std::vector<ServerMountAttempt>;
using Opt = std::optional<std::string>;

std::string describe(const Attempts& attempts) {
  std::string out;
  for (const auto& a : attempts) out += "[" + a.url + " | " + a.user.value_or("-") + " | " + a.password.value_or("-") + "]";
  return out;
}

TEST(ServerMountURLs, UserInformationKeepsOnlyUnreservedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"p@ss:/;", "p%40ss%3A%2F%3B"},
      {"plain-Name_1.2~", "plain-Name_1.2~"},
      {"a b?#[]!$&'()*+,=%", "a%20b%3F%23%5B%5D%21%24%26%27%28%29%2A%2B%2C%3D%25"},
      {"DOM\\u", "DOM%5Cu"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},  // UTF-8 bytes, each escaped
      {"", ""},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(ha::ops::escapeUserInfo(raw), escaped) << raw;
  EXPECT_EQ(ha::ops::escapeURLText("smb://server/My Share/50%"), "smb://server/My%20Share/50%25");
}

TEST(ServerMountURLs, MountingAURL) {
  struct Case {
    const char* url;
    Opt user, password;
    Attempts want;
  };
  const Case cases[] = {
      // A domain: the credentials go into the URL, one attempt.
      {"smb://DOM;user@server/share", "u", "p", {{"smb://DOM;u:p@server/share", {}, {}}}},
      {"smb://DOM;user@server/share", "u", "p@ss:/;", {{"smb://DOM;u:p%40ss%3A%2F%3B@server/share", {}, {}}}},
      // User information without a domain is dropped; the credentials travel beside the URL,
      // then as given when escaping changed them.
      {"smb://user@server/share", "u", "p", {{"smb://server/share", "u", "p"}}},
      {"smb://user@server/share", "me", "p@ss:/;",
       {{"smb://server/share", "me", "p%40ss%3A%2F%3B"}, {"smb://server/share", "me", "p@ss:/;"}}},
      {"cifs://server/share", "u", "p", {{"cifs://server/share", "u", "p"}}},
      {"ftp://server/pub", "u", "a b", {{"ftp://server/pub", "u", "a%20b"}, {"ftp://server/pub", "u", "a b"}}},
      // Without both credentials none are used, then the caller's as given.
      {"smb://user@server/share", "u", {}, {{"smb://user@server/share", {}, {}}, {"smb://user@server/share", "u", {}}}},
      {"smb://server/share", {}, {}, {{"smb://server/share", {}, {}}}},
      // Other schemes (SMB in upper case too): as given, an empty password as none.
      {"SMB://user@server/share", "u", "p@ss", {{"SMB://user@server/share", "u", "p@ss"}}},
      {"nfs://filer/export", "u", "", {{"nfs://filer/export", "u", {}}}},
      {"afp://host/Volume", {}, "x", {{"afp://host/Volume", {}, "x"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(ha::ops::serverURLMountAttempts(c.url, c.user, c.password)), describe(c.want)) << c.url;
}

TEST(ServerMountURLs, MountingFromARecordedURL) {
  struct Case {
    const char* url;
    Opt user, password;
    Attempts want;
  };
  const Case smb[] = {
      // A backslash in the user names the domain when the URL has none.
      {"smb://x@server/share", "DOM\\u", "p", {{"smb://DOM;u:p@server/share", {}, {}}}},
      {"smb://x@server/share", "DOM\\", "p", {{"smb://DOM;:p@server/share", {}, {}}}},
      {"smb://OLD;x@server/share", "DOM\\u", "p", {{"smb://OLD;DOM%5Cu:p@server/share", {}, {}}}},
      // A recorded URL without "%" is escaped first.
      {"smb://x@server/My Share", "u", "p:w",
       {{"smb://server/My%20Share", "u", "p%3Aw"}, {"smb://server/My%20Share", "u", "p:w"}}},
      {"smb://server/share", {}, {}, {{"smb://server/share", {}, {}}}},
  };
  for (const auto& c : smb)
    EXPECT_EQ(describe(ha::ops::smbRecordMountAttempts(c.url, c.user, c.password)), describe(c.want)) << c.url;

  const std::tuple<const char*, const char*, const char*, const char*> ftp[] = {
      {"ftp://host/path", "u", "p", "ftp://u:p@host/path"},
      {"ftp://old:secret@host/path", "u", "p", "ftp://u:p@host/path"},
      {"ftp://host/path", "me@home", "p@ss:/;", "ftp://me%40home:p%40ss%3A%2F%3B@host/path"},
  };
  for (const auto& [url, user, password, want] : ftp)
    EXPECT_EQ(describe({ha::ops::ftpRecordMountAttempt(url, user, password)}), describe({{want, {}, {}}})) << url;
}

TEST(ServerMountURLs, FailureLinesNeverShowCredentials) {
  const std::string password = "p@ss:/;";
  for (const auto& attempt : ha::ops::serverURLMountAttempts("smb://DOM;x@server/share", "u", password)) {
    for (const auto& line : ha::ops::serverURLMountFailureLines(attempt.url, 13)) {
      EXPECT_EQ(line.find(ha::ops::escapeUserInfo(password)), std::string::npos) << line;
      EXPECT_EQ(line.find("u:"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(ha::ops::serverURLMountFailureLines("smb://me:secret@server/share", 2),
            (std::vector<std::string>{"mountURL:Mount of failed with error code: 2",
                                      "URL mount of smb://server/share failed with error code: 2"}));
  EXPECT_EQ(ha::ops::serverURLMountFailureLines("nfs://filer/a@b", 45),
            (std::vector<std::string>{"URL mount of nfs://filer/a@b failed with error code: 45"}));
}

}  // namespace
