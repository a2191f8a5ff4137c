// labels: integration
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include "pane/update/update_server_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace ha {
namespace {

using test::readTextFile;
using test::RecordingUIDelegate;
using test::UpdateServerTest;

// Runs whole downloads against the scripted HTTPS server and checks the file left in the folder
// and the calls the delegate received. A test scripts the replies, makes a checker on loop_,
// checks for an update, sets the download path and starts; the download then advances while the
// test turns the loop. The server is shared by the suite, so each test scripts its own replies
// before its first check, whereas the loop and folder are new for each test.
class UpdateDownloadTest : public UpdateServerTest {
 protected:
  // Checks, then downloads into `folder` and turns the loop until the download ended.
  void checkAndDownload(VLNVersionChecker& checker, const std::string& folder, bool expectStart = true) {
    ASSERT_TRUE(checker.checkForUpdate());
    ASSERT_TRUE(checker.updateIsAvailable());
    // Set again for every download, because afterwards localDownloadPath() names the finished file
    // and no longer the folder.
    checker.setLocalDownloadPath(folder);
    ASSERT_EQ(checker.startDownloadingUpdate(), expectStart);
    // Gives up after 3000 turns of 0.01 s, about 30 seconds, so a stuck download fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 3000 && checker.downloadInProgress(); ++i) loop_.runFor(0.01);
    ASSERT_FALSE(checker.downloadInProgress());
  }

  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    // directory_iterator has no fixed order; sorting makes the names comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder() const { return folder_.path().string(); }

  RunLoop loop_;
  test::TempDir folder_;
};

TEST_F(UpdateDownloadTest, DownloadsAreNamedAfterTheFileAndVersionAndNeverOverwrite) {
  const std::string data(300000, 'u');
  script({{kScriptPath, updateReply(offer("3.0", "/dl/HalvoAgent.tar.gz"))}, {"/dl/HalvoAgent.tar.gz", file(data)}});
  VLNVersionChecker checker(settings(), loop_);
  RecordingUIDelegate ui;
  checker.setUIDelegate(&ui);
  // The second round finds the first file still there, so "-1" goes in before the whole ".tar.gz",
  // not just before ".gz".
  for (const char* expected : {"HalvoAgent_v3.0.tar.gz", "HalvoAgent_v3.0-1.tar.gz"}) {
    checkAndDownload(checker, folder());
    EXPECT_EQ(checker.localDownloadPath(), folder() + "/" + expected);
    EXPECT_TRUE(checker.downloadIsComplete());
    EXPECT_EQ(readTextFile(checker.localDownloadPath()), data);
    EXPECT_EQ(checker.downloadedByteCount(), data.size());
  }
  EXPECT_EQ(ui.downloaded, 2);
  EXPECT_EQ(ui.aborted, 0);
  // How often progress is reported depends on how the data arrives, so only a lower bound over the
  // two downloads is checked.
  EXPECT_GE(ui.progress, 2);
}

TEST_F(UpdateDownloadTest, ADownloadThatFailsItsDigestIsCutOffOrLeavesHTTPSLeavesNoFile) {
  struct Case {
    const char* name;
    Value reply;
    Value served;
  };
  Value wrongDigest = updateReply(offer("3.0", "/dl/a.zip"));
  wrongDigest.set("sha256", std::string(64, 'a'));  // signed, but not what is served
  Value capped = updateReply([&] {
    Lines l = offer("3.0", "/dl/a.zip");
    // Announces 1000 bytes while the server sends 200000.
    l.push_back({"DOWNLOAD_SIZE", "1000"});
    return l;
  }());
  const std::string data(200000, 'z');
  const std::vector<Case> cases = {
      {"digest differs", wrongDigest, file(data)},
      {"connection cut", updateReply(offer("3.0", "/dl/a.zip")), file(data, /*cut=*/true)},
      {"larger than announced", capped, file(data)},
      {"redirected to plain http", updateReply(offer("3.0", "/dl/a.zip")), redirect(plainURL("/dl/plain.zip"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain address gets a complete file too, so a followed redirect would not fail merely for
    // want of a reply.
    script({{kScriptPath, c.reply}, {"/dl/a.zip", c.served}, {"/dl/plain.zip", file(data)}});
    VLNVersionChecker checker(settings(), loop_);
    RecordingUIDelegate ui;
    checker.setUIDelegate(&ui);
    checkAndDownload(checker, folder());
    EXPECT_FALSE(checker.downloadIsComplete());
    EXPECT_EQ(ui.aborted, 1);
    EXPECT_TRUE(checker.downloadErrorStr().has_value());
    // The four rounds share the folder, so a partial file from any of them would show up here.
    EXPECT_TRUE(namesIn(folder()).empty());
  }
  // An aborted download alone would not prove this: the redirect must be refused before a request
  // goes out over plain HTTP.
  for (const Value& r : server_->requests()) EXPECT_NE(r.find("path")->stringValue(), "/dl/plain.zip");
}

// The signed digest is of the file the check saw; the server then sends other bytes, and
// while they arrive a file with the signed bytes is put at the download's path. What was
// received is judged, not what sits at the path: the download fails and leaves nothing.
TEST_F(UpdateDownloadTest, TheDigestIsOfTheBytesReceivedNotOfTheFileNowAtThePath) {
  // Both bodies are 300000 bytes long, so the size cannot give the swap away; only the digest can.
  const std::string signedData(300000, 's'), servedData(300000, 'x');
  const Value reply = updateReply(offer("3.0", "/dl/a.zip"));
  script({{kScriptPath, reply}, {"/dl/a.zip", file(signedData)}});
  VLNVersionChecker checker(settings(), loop_);
  ASSERT_TRUE(checker.checkForUpdate());
  ASSERT_TRUE(checker.updateIsAvailable());
  Value paced = file(servedData);
  paced.set("pace", 0.05);
  // Replaces the reply after the check, so the checker still holds the digest of signedData when
  // the other bytes arrive.
  script({{kScriptPath, reply}, {"/dl/a.zip", paced}});

  test::TempDir scratch;  // beside the download folder: a rename between the two stays on one file system
  const std::string planted = (scratch.path() / "planted").string();
  ASSERT_TRUE(test::writeTextFile(planted, signedData));
  struct PlantingUIDelegate : RecordingUIDelegate {
    std::function<void()> onFirstProgress;
    void downloadInProgressForVersionChecker(VLNVersionChecker& c) override {
      RecordingUIDelegate::downloadInProgressForVersionChecker(c);
      // The exchange empties the member before the call, so the file is planted once, and an empty
      // member later proves that it happened.
      if (auto plant = std::exchange(onFirstProgress, nullptr)) plant();
    }
  } ui;
  ui.onFirstProgress = [&] { ASSERT_EQ(::rename(planted.c_str(), checker.localDownloadPath().c_str()), 0); };
  checker.setUIDelegate(&ui);
  checker.setLocalDownloadPath(folder());
  ASSERT_TRUE(checker.startDownloadingUpdate());
  for (int i = 0; i < 3000 && checker.downloadInProgress(); ++i) loop_.runFor(0.01);
  ASSERT_FALSE(checker.downloadInProgress());
  // Without a progress call nothing was planted, and the checks below would pass without testing
  // the swap.
  ASSERT_FALSE(ui.onFirstProgress) << "no progress was reported";
  EXPECT_FALSE(checker.downloadIsComplete());
  EXPECT_EQ(ui.downloaded, 0);
  EXPECT_EQ(ui.aborted, 1);
  EXPECT_TRUE(namesIn(folder()).empty());
}

TEST_F(UpdateDownloadTest, AHostileVersionStaysInsideTheFolder) {
  script({{kScriptPath, updateReply(offer("../../x", "/dl/.hidden..tar.gz"))}, {"/dl/.hidden..tar.gz", file("bytes")}});
  VLNVersionChecker checker(settings(), loop_);
  // Two levels deep, so that a climb by "../../" would end in folder(), where the last check would
  // see it.
  std::string inner = folder() + "/a/b";
  std::filesystem::create_directories(inner);
  checkAndDownload(checker, inner);
  EXPECT_TRUE(checker.downloadIsComplete());
  // ".hidden." becomes "_hidden.", and the version "../../x" becomes "_._.._x": slashes and a
  // leading dot turn into underscores, while inner dots stay.
  EXPECT_EQ(namesIn(inner), std::vector<std::string>{"_hidden._v_._.._x.tar.gz"});
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"a"});
}

TEST_F(UpdateDownloadTest, AnExistingFileOrLinkIsNeverWrittenTo) {
  script({{kScriptPath, updateReply(offer("3.0", "/dl/a.zip"))}, {"/dl/a.zip", file("new")}});
  VLNVersionChecker checker(settings(), loop_);
  const std::string target = folder() + "/target";
  ASSERT_TRUE(test::writeTextFile(target, "old"));
  // Writing through the link would change "target", so reading that one file covers both rounds.
  ASSERT_EQ(symlink(target.c_str(), (folder() + "/link").c_str()), 0);
  for (const std::string& taken : {target, folder() + "/link"}) {
    checkAndDownload(checker, taken, /*expectStart=*/false);
    EXPECT_EQ(readTextFile(target), "old");
  }
}

TEST_F(UpdateDownloadTest, StoppingADownloadRemovesItsFile) {
  const std::string data(1 << 20, 's');
  script({{kScriptPath, updateReply(offer("3.0", "/dl/a.zip"))}, {"/dl/a.zip", file(data)}});
  VLNVersionChecker checker(settings(), loop_);
  RecordingUIDelegate ui;
  checker.setUIDelegate(&ui);
  ASSERT_TRUE(checker.checkForUpdate());
  checker.setLocalDownloadPath(folder());
  ASSERT_TRUE(checker.startDownloadingUpdate());
  EXPECT_FALSE(checker.checkForUpdate()) << "no check while a download runs";
  // The loop is not turned between start and stop, nor afterwards: the abort call and the file's
  // removal must be done when this returns.
  checker.stopDownloadingUpdate();
  EXPECT_FALSE(checker.downloadInProgress());
  EXPECT_EQ(ui.aborted, 1);
  EXPECT_TRUE(namesIn(folder()).empty());
}

}  // namespace
}  // namespace ha
