// labels: unit
// Mounting a file-server volume again through its specifier, on a scripted manager that
// records each server mount's URL, user and password: the URL forms of each record type,
// credentials escaped into the URL or passed beside it, the retry with the caller's own
// credentials, and log lines that never show a password or user information.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/console_log.h"
#include "base/fourcc.h"
#include "pane/model/volume_model_fixture.h"
#include "support/temp_dir.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;
using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// A mount record in this machine's byte order: length, media type, then `body` from byte 6.
Bytes record(const char* media, Bytes body) {
  Bytes b(6, 0);
  b.insert(b.end(), body.begin(), body.end());
  put16(b, 0, uint16_t(b.size()));
  const uint32_t m = FourCC::fromString(media).value;
  std::memcpy(b.data() + 2, &m, 4);
  return b;
}

Bytes urlRecord(const char* media, const std::string& url) {
  Bytes body(6, 0);  // flags and the reserved words before the text at 12
  body.insert(body.end(), url.begin(), url.end());
  body.push_back(0);
  return record(media, body);
}

// An AFP record: the three names as Pascal strings after the fixed part, and an alternate
// address list when given.
Bytes afpRecord(const std::string& zone, const std::string& server, const std::string& volume,
                const std::optional<Bytes>& alternates = std::nullopt) {
  Bytes b = record("afpm", Bytes(24, 0));  // through byte 29
  auto pascal = [&](size_t field, const std::string& s) {
    put16(b, field, uint16_t(b.size()));
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  pascal(12, zone);
  pascal(14, server);
  pascal(16, volume);
  if (alternates) {
    put16(b, 24, 1);
    put16(b, 28, uint16_t(b.size()));
    b.insert(b.end(), alternates->begin(), alternates->end());
  }
  put16(b, 0, uint16_t(b.size()));
  return b;
}

FakeVolume serverVolume(const Bytes& mountInfo, Text url) {
  FakeVolume v;
  v.root = "/Volumes/share";
  v.name = "share";
  v.serverAddress = 0x7FFFFFFF;
  v.mountInfo = mountInfo;
  v.serverURL = std::move(url);
  v.alias = Bytes{1, 2, 3};
  return v;
}

// A specifier of a server volume that has gone away; each server mount answers the next of
// `codes` (0 mounts the volume again, with reference number `volume`).
struct Rig {
  std::shared_ptr<FakeFileManager> fm;
  pane::VolumeSpecifierPtr spec;

  Rig(const Bytes& mountInfo, Text url, std::vector<int32_t> codes = {0}, int16_t volume = -100) {
    const FakeVolume v = serverVolume(mountInfo, std::move(url));
    fm = fakeWith({v});
    spec = VolumeSpecifier::withPath(v.root, fm);
    EXPECT_TRUE(spec && spec->fields().fsOnServer);
    fm->script([&](FakeFileManager::Script& s) {
      s.volumes.clear();
      auto left = std::make_shared<std::vector<int32_t>>(std::move(codes));
      s.serverMount = [this, left, v, volume](const std::string&, const Text&, const Text&) {
        const int32_t code = left->empty() ? -36 : left->front();
        if (!left->empty()) left->erase(left->begin());
        if (code != 0) return pane::ServerMountAnswer{code, 0};
        fm->script([&](FakeFileManager::Script& s) { s.volumes = {v}; });
        return pane::ServerMountAnswer{0, volume};
      };
    });
  }
  Strings mounts() const {
    Strings out;
    for (const auto& c : fm->calls())
      if (c.starts_with("mountVolumeWithURL ")) out.push_back(c.substr(19));
    return out;
  }
};

TEST(ServerMount, UrlMountsPlaceTheCredentialsByScheme) {
  struct Case {
    const char* what;
    std::string url;
    Text user, password;
    std::vector<int32_t> codes;
    Strings mounts;
  } cases[] = {
      {"SMB in upper case is no SMB", "SMB://user@server/share", "u", "p@ss", {0},
       {"SMB://user@server/share user=u password=p@ss"}},
      {"a domain takes the credentials into the URL", "smb://DOM;user@server/share", "u", "p", {0},
       {"smb://DOM;u:p@server/share"}},
      {"no domain: beside the URL, escaped", "smb://user@server/share", "u", "p", {0},
       {"smb://server/share user=u password=p"}},
      {"escaping changed them: retried with the caller's own", "smb://user@server/share", "u", "p@ss:/;", {-36, 0},
       {"smb://server/share user=u password=p%40ss%3A%2F%3B", "smb://server/share user=u password=p@ss:/;"}},
      {"an escaped password in a domain URL cannot move its host", "smb://DOM;x@server/share", "u", "p@evil/;", {0},
       {"smb://DOM;u:p%40evil%2F%3B@server/share"}},
      {"no credentials: mounted as it is, once", "cifs://server/share", std::nullopt, std::nullopt, {0},
       {"cifs://server/share"}},
      {"another scheme: an empty password is none", "nfs://server/export", "u", "", {0},
       {"nfs://server/export user=u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(urlRecord("cifs", "smb://server/share"), std::nullopt, c.codes);
    EXPECT_TRUE(rig.spec->mountURL(c.url, c.user, c.password));
    EXPECT_EQ(rig.mounts(), c.mounts);
    EXPECT_TRUE(rig.spec->fields().mountedByMe);
  }
}

TEST(ServerMount, RecordMountsBuildTheirUrlFromTheRecord) {
  const Bytes ipv4AndPort = {0, 1, 8, 2, 10, 0, 1, 2, 0x02, 0x24};  // version, count; 10.0.1.2 port 548
  const Bytes dnsName = {0, 1, 13, 4, 'f', 'i', 'l', 'e', 's', '.', 'l', 'a', 'n', '.', 'x'};
  const Bytes appleTalk = {0, 1, 6, 3, 1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes record;
    Text url, user, password;
    Strings mounts;
  } cases[] = {
      {"AFP by IPv4 address and port", afpRecord("", "Server", "Volume", ipv4AndPort), std::nullopt, "u", "p",
       {"afp://10.0.1.2:548/Volume user=u password=p"}},
      {"AFP by DNS name", afpRecord("", "Server", "Volume", dnsName), std::nullopt, "u", "p",
       {"afp://files.lan.x/Volume user=u password=p"}},
      {"AFP with an empty zone and no address", afpRecord("", "Server", "Volume"), std::nullopt, "u", "",
       {"afp:/at/Server:*/Volume user=u"}},
      {"AFP by AppleTalk names in a zone, escaped", afpRecord("Lab", "Server", "My Volume", appleTalk), std::nullopt,
       "u", "p", {"afp:/at/Server:Lab/My%20Volume user=u password=p"}},
      {"SMB record with a domain in the user", urlRecord("cifs", "smb://x@server/share"), std::nullopt, "DOM\\u", "p",
       {"smb://DOM;u:p@server/share"}},
      {"SMB record without user information", urlRecord("cifs", "smb://server/share"), std::nullopt, "u", "p",
       {"smb://server/share user=u password=p"}},
      {"FTP record", urlRecord("ftp_", "ftp://host/path"), std::nullopt, "u", "p",
       {"ftp://u:p@host/path"}},
      {"FTP record with user information", urlRecord("ftp_", "ftp://old@host/path"), std::nullopt, "u", "p:w",
       {"ftp://u:p%3Aw@host/path"}},
      {"HTTP record", urlRecord("http", "http://dav.lan/share"), std::nullopt, "u", "p",
       {"http://dav.lan/share user=u password=p"}},
      {"HTTP record: the volume's URL first", urlRecord("http", "http://dav.lan/share"), "https://dav.lan/share", "u",
       "p", {"https://dav.lan/share user=u password=p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.record, c.url);
    EXPECT_TRUE(rig.spec->mountAsUser(c.user, c.password));
    EXPECT_EQ(rig.mounts(), c.mounts);
    EXPECT_TRUE(rig.spec->fields().mountedByMe);
  }
}

TEST(ServerMount, AnSMBRecordForASystemBefore10_4CarriesTheCredentialsInItsURL) {
  Rig rig(urlRecord("cifs", "smb://x@server/share"), std::nullopt);
  rig.fm->script([](FakeFileManager::Script& s) { s.osVersion = 0x1039; });
  EXPECT_TRUE(rig.spec->mountAsUser("u", "p:w"));
  EXPECT_EQ(rig.mounts(), Strings{"smb://u:p%3Aw@server/share"});
}

TEST(ServerMount, AnAliasRecordWithoutUrlResolvesTheAlias) {
  Rig rig(record("crbm", Bytes(6, 0)), std::nullopt);
  EXPECT_FALSE(rig.spec->mountAsUser("u", "p"));  // the alias finds nothing mounted here
  EXPECT_TRUE(rig.mounts().empty());
  EXPECT_EQ(rig.fm->countCalls("getNSPathFromAliasObject 3"), 1u);
}

TEST(ServerMount, NoMountWithoutConnectionNorForAMountedVolumeAndNoneCountedWithoutAVolume) {
  Rig gone(urlRecord("cifs", "smb://server/share"), std::nullopt, {0}, /*volume=*/0);
  EXPECT_FALSE(gone.spec->mountURL("smb://server/share", "u", "p"));  // mounted, but no volume number
  EXPECT_FALSE(gone.spec->fields().mountedByMe);

  Rig offline(urlRecord("cifs", "smb://server/share"), std::nullopt);
  offline.fm->setConnected(false);
  ASSERT_TRUE(eventually([&] { return !offline.spec->isConnected(); }));
  EXPECT_FALSE(offline.spec->mountURL("smb://server/share", "u", "p"));
  EXPECT_FALSE(offline.spec->mountAsUser("u", "p"));
  EXPECT_TRUE(offline.mounts().empty());

  Rig there(urlRecord("cifs", "smb://server/share"), std::nullopt);
  there.fm->script([&](FakeFileManager::Script& s) { s.volumes = {serverVolume({}, std::nullopt)}; });
  EXPECT_TRUE(there.spec->mountAsUser("u", "p"));
  EXPECT_TRUE(there.mounts().empty());
  EXPECT_FALSE(there.spec->fields().mountedByMe);
}

TEST(ServerMount, FailuresAreLoggedWithoutCredentials) {
  TempDir dir;
  const std::string log = (dir / "console.log").string();
  ASSERT_TRUE(redirectConsoleLoggingToPath(log));
  const std::string password = "s3cr@t:/;pw";
  {
    Rig url(urlRecord("cifs", "smb://server/share"), std::nullopt, {-36, -36});
    EXPECT_FALSE(url.spec->mountURL("smb://alice:" + password + "@server/share", "alice", password));
    Rig afp(afpRecord("", "Server", "Volume"), std::nullopt, {-36});
    EXPECT_FALSE(afp.spec->mountAsUser("alice", password));
    Rig smb(urlRecord("cifs", "smb://DOM;alice@server/share"), "smb://alice@server/share", {-36, -36, -36});
    EXPECT_FALSE(smb.spec->mountAsUser("alice", password));
    EXPECT_EQ(smb.mounts().size(), 1u);  // the domain form alone: no retry, no other URL
    Rig ftp(urlRecord("ftp_", "ftp://host/path"), std::nullopt, {-36});
    EXPECT_FALSE(ftp.spec->mountAsUser("alice", password));
    Rig unknown(record("xxxx", Bytes(6, 0)), std::nullopt);
    EXPECT_FALSE(unknown.spec->mountAsUser("alice", password));
    EXPECT_TRUE(unknown.mounts().empty());
  }
  std::ifstream in(log);
  Strings lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("<Error:> mountURL:Mount of failed with error code: -36"));
  EXPECT_TRUE(logged("<Error:> URL mount of smb://server/share failed with error code: -36"));
  EXPECT_TRUE(logged("<Error:> Mount failed with error code: -36"));
  EXPECT_TRUE(logged("<Error:> Mount of failed with error code: -36"));
  EXPECT_TRUE(logged("<Error:> Unknown server type"));
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr"), l.npos) << l;
    EXPECT_EQ(l.find("alice"), l.npos) << l;
  }
}

}  // namespace
}  // namespace ha::test
