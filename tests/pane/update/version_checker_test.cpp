// labels: integration
#include "pane/update/version_checker.h"

#include <sys/utsname.h>

#include <chrono>
#include <thread>

#include "base/general_cipher.h"
#include "base/string_additions.h"
#include "pane/update/update_server_fixture.h"
#include "platform/machine_specific.h"

namespace ha {
namespace {

using test::RecordingUIDelegate;
using test::UpdateServerTest;

class VersionCheckerTest : public UpdateServerTest {};

// A parameter that was not sent comes back as "(missing)", so a failed comparison shows a readable
// value instead of reading past the end of the map.
std::string field(const Value::Dictionary& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? "(missing)" : it->second.stringValue();
}

TEST_F(VersionCheckerTest, QueryCarriesEveryFieldOfTheProductAndMachine) {
  script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}});
  VLNVersionChecker checker(settings());
  checker.setProductCode("HalvoAgent Pane");  // a blank must arrive as one
  checker.setProductVersion("2.0.1");
  // One checker asks twice and only the flag changes between the rounds: "auto" must read 1, then
  // 0, while the other fields stay as they were. The query is read again after each check.
  for (bool automatic : {true, false}) {
    checker.setAutoInducedFlag(automatic);
    ASSERT_TRUE(checker.checkForUpdate());
    Value::Dictionary q = lastQuery();
    EXPECT_EQ(field(q, "prod"), "HalvoAgent Pane");
    EXPECT_EQ(field(q, "vers"), "2.0.1");
    EXPECT_EQ(field(q, "lang"), "en");
    EXPECT_EQ(field(q, "plat"), "linux");
    EXPECT_EQ(field(q, "os"), VLBMachineSpecific::osVersionStr());
    struct utsname u;
    uname(&u);
    // On x86_64 the query must say "i64"; another machine name is expected just as uname gives it.
    EXPECT_EQ(field(q, "hw"), std::string(u.machine) == "x86_64" ? "i64" : u.machine);
    EXPECT_EQ(field(q, "aux"), "0");
    EXPECT_EQ(field(q, "inst"), "0");
    // The expected value is worked out here from the serial number with SHA-1 and then lowered, so
    // the query must carry its letters in lower case.
    std::string mach = *VLBGeneralCipher::hashString(VLBMachineSpecific::machineSerialNumber(),
                                                     VLBGeneralCipher::kSchemeSHA1, 20, false);
    // The cast keeps a negative char from reaching tolower, for which that would be undefined.
    for (char& c : mach) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(field(q, "mach"), mach);
    EXPECT_TRUE(isDecimalStr(field(q, "req"))) << field(q, "req");
    EXPECT_EQ(field(q, "auto"), automatic ? "1" : "0");
    EXPECT_EQ(field(q, "dspmode"), "0");
    EXPECT_EQ(field(q, "build"), "0000");
  }
}

// One scripted reply and what a check must make of it. `valid` and `available` are separate
// because a reply can be well formed and still offer nothing. `auth` is 1 when the digest matches,
// 0 when there is no digest line and -1 when the digest is wrong.
struct ReplyCase {
  const char* name;
  Value reply;
  bool valid, available;
  int32_t auth;
  std::string error;  // "" none
};

TEST_F(VersionCheckerTest, RepliesAreJudgedByDigestSignatureAndHost) {
  Lines full = offer("3.0", "/dl/HalvoAgent-3.0.tar.gz");
  Lines withEquals = full;
  // The changed lines are picked by position: in what offer() returns, index 2 is the notes
  // address and index 3 the download address. If that order changes, these cases alter the wrong
  // field.
  withEquals[2].second = url("/notes.html?a=b=c");
  Lines offList = full;
  // The address is still https, so the host name is what this case puts to the test.
  offList[3].second = "https://localhost/dl/HalvoAgent-3.0.tar.gz";
  Lines plainDownload = full;
  plainDownload[3].second = plainURL("/dl/HalvoAgent-3.0.tar.gz");
  Lines plainNotes = full;
  plainNotes[2].second = plainURL("/notes.html");
  Lines plainIcon = full;
  plainIcon.push_back({"ICON", plainURL("/icon.png")});
  Lines plainNotesNoUpdate = {{"UPDATE", "NO"}, {"NOTICE", plainURL("/notes.html")}};
  Lines unsafeInstaller = full;
  unsafeInstaller.push_back({"INSTALLERNAME", "../installer"});
  const std::string badResult = Bundle::main().localizedString("UPDATE_BAD_RESULT", "Update");
  // Refusals come in two sorts. A missing or altered signature, a bad digest, a host off the list
  // or an installer name with a path leaves the check valid with nothing available. A missing
  // notes address or a plain http address makes the whole check invalid with the bad-result
  // message, even when the reply says there is no update.
  const std::vector<ReplyCase> cases = {
      {"signed offer", updateReply(full), true, true, 1, ""},
      {"no update, digest matches", updateReply({{"UPDATE", "NO"}, {"VERSION", "1.0"}}), true, false, 1, ""},
      {"offer without digest line", updateReply(full, ""), true, false, 0, ""},
      {"offer with a wrong digest", updateReply(full, "bad"), true, false, -1, ""},
      {"offer with an altered signature", updateReply(full, "good", "altered"), true, false, 1, ""},
      {"offer without signature", updateReply(full, "good", ""), true, false, 1, ""},
      {"download host off the list", updateReply(offList), true, false, 1, ""},
      {"installer name with a path", updateReply(unsafeInstaller), true, false, 1, ""},
      {"notes address holding '='", updateReply(withEquals), true, true, 1, ""},
      {"error line first", updateReply({{"ERROR", "maintenance=now"}, {"UPDATE", "YES"}}, ""), false, false, 0,
       "maintenance=now"},
      {"offer without notes", updateReply({{"UPDATE", "YES"}, {"VERSION", "3.0"}, {"DOWNLOAD", url("/dl/x.zip")}}, "good", ""),
       false, false, 1, badResult},
      {"no update line", updateReply({{"VERSION", "3.0"}}), false, false, 1, ""},
      {"download over http", updateReply(plainDownload), false, false, 1, badResult},
      {"notes over http", updateReply(plainNotes), false, false, 1, badResult},
      {"icon over http", updateReply(plainIcon), false, false, 1, badResult},
      {"no update, notes over http", updateReply(plainNotesNoUpdate), false, false, 1, badResult},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    script({{kScriptPath, c.reply}, {"/dl/HalvoAgent-3.0.tar.gz", file("archive bytes")}});
    // A new checker and delegate for each case keep results and call counts from carrying over.
    VLNVersionChecker checker(settings());
    RecordingUIDelegate ui;
    checker.setUIDelegate(&ui);
    EXPECT_EQ(checker.checkForUpdate(), c.valid);
    EXPECT_EQ(checker.updateCheckIsValid(), c.valid);
    EXPECT_EQ(checker.updateIsAvailable(), c.available);
    EXPECT_EQ(checker.authorizationStatus(), c.auth);
    // With value_or, a case that expects "" passes when there is no message at all.
    EXPECT_EQ(checker.updateErrorStr().value_or(""), c.error);
    // The delegate hears of a check exactly once, either as completed or as an error.
    EXPECT_EQ(ui.completed, c.valid ? 1 : 0);
    EXPECT_EQ(ui.errors, c.valid ? 0 : 1);
  }
  // A checker that has not asked yet has no notes address.
  EXPECT_EQ(VLNVersionChecker(settings()).updateNoticeAddressStr(), std::nullopt);
}

TEST_F(VersionCheckerTest, ReplyFieldsReachTheAccessors) {
  Lines l = offer("3.0", "/dl/HalvoAgent-3.0.zip");
  // The value holds '=' twice and must come back whole, not cut at one of them.
  l[2].second = url("/notes.html?x=1=2");
  // The lines are added before updateReply() builds the reply, so its digest covers them too.
  l.insert(l.end(), {{"HSIZE", "600"}, {"VSIZE", "400"}, {"HEADLINE", "New!"}, {"TAGLINE", "Faster"},
                     {"REQPASSWORD", "YES"}, {"COPYONINSTALL", "YES"}, {"INSTALLERNAME", "install.sh"},
                     {"DOWNLOAD_SIZE", "12345"}, {"SOMETHING_NEW", "counted=too"}});
  script({{kScriptPath, updateReply(l)}});
  VLNVersionChecker checker(settings());
  ASSERT_TRUE(checker.checkForUpdate());
  EXPECT_TRUE(checker.updateIsAvailable()) << "an unknown key still counts for the digest";
  EXPECT_EQ(checker.updateNoticeAddressStr(), url("/notes.html?x=1=2"));
  EXPECT_EQ(checker.updateViewWidth(), 600u);
  EXPECT_EQ(checker.updateViewHeight(), 400u);
  EXPECT_EQ(checker.headlineStr(), "New!");
  EXPECT_EQ(checker.taglineStr(), "Faster");
  EXPECT_TRUE(checker.passwordRequired());
  EXPECT_TRUE(checker.copyOnInstall());
  EXPECT_EQ(checker.installerName(), "install.sh");
  EXPECT_EQ(checker.downloadSize(), 12345u);

  // The same checker asks again and gets a reply without these fields. Values kept from the first
  // check would show here: the width must go from 600 back to 480 and the installer name from
  // "install.sh" to "Install.mpkg".
  script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}});
  ASSERT_TRUE(checker.checkForUpdate());
  EXPECT_EQ(checker.updateViewWidth(), 480u) << "each check starts from the defaults";
  EXPECT_EQ(checker.installerName(), "Install.mpkg");
  EXPECT_FALSE(checker.passwordRequired());
}

TEST_F(VersionCheckerTest, WithoutThePublicKeyNothingIsEverAvailable) {
  script({{kScriptPath, updateReply(offer("3.0", "/dl/a.tar.gz"))}});
  UpdateSettings s = settings();
  // The digest can still be matched without the key, so the check succeeds with status 1; the
  // offer is what is withheld, and a download refuses to start.
  s.downloadPublicKey.reset();
  VLNVersionChecker checker(s);
  ASSERT_TRUE(checker.checkForUpdate());
  EXPECT_EQ(checker.authorizationStatus(), 1);
  EXPECT_FALSE(checker.updateIsAvailable());
  EXPECT_FALSE(checker.startDownloadingUpdate());
}

TEST_F(VersionCheckerTest, UntrustedOrPlainServersGiveInvalidChecksWithoutMessage) {
  script({{kScriptPath, updateReply(offer("3.0", "/dl/a.tar.gz"))}});
  // Unlike a bad reply, a failure at the connection leaves no error text, so the result has to be
  // read from the return value.
  for (Listener l : {kUntrusted, kPlain}) {
    VLNVersionChecker checker(settings(l));
    EXPECT_FALSE(checker.checkForUpdate());
    EXPECT_FALSE(checker.updateIsAvailable());
    EXPECT_EQ(checker.updateErrorStr(), std::nullopt);
  }
}

TEST_F(VersionCheckerTest, AScriptRedirectedToPlainHTTPIsNeverAsked) {
  const std::string plainScript = "/UC/plain.php";
  // The plain address has a reply of its own waiting, so a checker that followed the redirect
  // would be answered there and not merely fail to connect.
  script({{kScriptPath, redirect(plainURL(plainScript))}, {plainScript, updateReply({{"UPDATE", "NO"}}, "")}});
  VLNVersionChecker checker(settings());
  EXPECT_FALSE(checker.checkForUpdate());
  EXPECT_EQ(checker.updateErrorStr(), std::nullopt);
  // A failed check does not prove that the plain address was left alone; the server's own list of
  // requests is searched for it.
  for (const Value& r : server_->requests()) EXPECT_NE(r.find("path")->stringValue(), plainScript);
}

}  // namespace
}  // namespace ha
