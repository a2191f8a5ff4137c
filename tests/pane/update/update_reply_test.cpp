// labels: unit parser
#include "pane/update/update_reply.h"

#include <gtest/gtest.h>

#include "pane/update/download_naming.h"

namespace ha {
namespace {

// Checks the text side of an update without a server: splitting a reply into fields, building and
// hashing the text its digest covers, and turning server text into file names. These settings
// supply the digest's frame, separators and replacement.
const UpdateSettings kSettings{"https://updates.example/UC/updatecheck.php", {}, "reply %d\n", ":", "|", " ", "+", {}};

TEST(UpdateReplyTest, LinesSplitAtTheFirstEqualsAndUnknownKeysStillCount) {
  // "junk" has no equals sign and is dropped; AUTH is kept apart from the digest lines. HSIZE
  // reads as 12, yet its line keeps "12px".
  UpdateReply r = parseUpdateReply("UPDATE=YES<br>junk<br>NOTICE=a=b=c<br>NEW=x<br>AUTH=ab<br>HSIZE=12px<br>");
  EXPECT_TRUE(r.answered);
  EXPECT_TRUE(r.updateOffered);
  EXPECT_EQ(r.notice, "a=b=c");
  EXPECT_EQ(r.viewWidth, 12u);
  EXPECT_EQ(r.auth, "ab");
  const std::vector<UpdateReply::Line> counted = {{"UPDATE", "YES"}, {"NOTICE", "a=b=c"}, {"NEW", "x"}, {"HSIZE", "12px"}};
  EXPECT_EQ(r.digestLines, counted);
}

TEST(UpdateReplyTest, AnErrorLineEndsTheReply) {
  UpdateReply r = parseUpdateReply("VERSION=1<br>ERROR=down for a while<br>UPDATE=YES");
  EXPECT_EQ(r.error, "down for a while");
  EXPECT_FALSE(r.answered);
  // Only VERSION, read before the error, is counted; UPDATE after it is ignored.
  EXPECT_EQ(r.digestLines.size(), 1u);
}

TEST(UpdateReplyTest, TheDigestTextIsFramedJoinedAndReplaced) {
  EXPECT_EQ(updateDigestText(kSettings, 42, {{"UPDATE", "NO"}, {"VERSION", "1 2"}}), "reply 42\nUPDATE:NO|VERSION:1 2");
  // SHA-1 of "reply+42\nUPDATE:NO|VERSION:1+2" (hashlib).
  EXPECT_EQ(updateReplyDigest(kSettings, "reply 42\nUPDATE:NO|VERSION:1 2"), "72A1B816EE5E122EC816FE6736C7AA5F901656DF");
}

TEST(DownloadNamingTest, ServerTextBecomesOnePlainComponent) {
  struct Case {
    const char* in;
    // Replacement goes byte by byte, so the two-byte last character gives two underscores.
    const char* out;
  } cases[] = {{"3.0.1", "3.0.1"}, {"../../x", "_._.._x"}, {"-rf", "_rf"}, {"", "_"}, {"a b/c\xc3\xa9", "a_b_c__"},
               {".hidden", "_hidden"}};
  for (const Case& c : cases) EXPECT_EQ(safeNameComponent(c.in), c.out) << c.in;
  EXPECT_EQ(safeNameComponent(std::string(300, 'a')).size(), 255u);
  EXPECT_FALSE(isSafeNameComponent("a/b"));
  EXPECT_FALSE(isSafeNameComponent(".."));
  EXPECT_TRUE(isSafeNameComponent("Install.app"));
}

TEST(DownloadNamingTest, TemporaryNamesCarryAUniquePrefix) {
  DownloadName n{"/t", false, "https://h/dl/HalvoAgent.tar.xz?x=1", "3.0"};
  std::string a = downloadFilePath(n), b = downloadFilePath(n);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("/t/dl_")) << a;
  // The query is dropped, and the version goes before the double extension.
  EXPECT_TRUE(a.ends_with("_HalvoAgent_v3.0.tar.xz")) << a;
  n.downloadAddress = "https://h/dl/setup";
  // With no extension, no version is added either.
  EXPECT_TRUE(downloadFilePath(n).ends_with("_setup"));
  n.downloadAddress.clear();
  EXPECT_TRUE(downloadFilePath(n).ends_with(".data"));
}

}  // namespace
}  // namespace ha
