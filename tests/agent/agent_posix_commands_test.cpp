// labels: integration
// The POSIX calls by path over TCP against the agent binary, on a loop-mounted ext4 volume:
// the stat and statfs records the client gets, checked against what the system's own
// tools say (tests/agent/posix_oracle.py), and the calls on a symbolic link that must leave
// its target alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "agent_session_fixture.h"
#include "file_command_calls.h"
#include "posix_oracle.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"

namespace {

using ha::FourCC;
using ha::Value;

ha::test::Fields oracle(const std::string& what, const std::string& path) { return ha::test::posixOracle(what, path); }

// A field of a little-endian record at its offset in the client's 64-bit form.
template <class T>
T at(const ha::Bytes& record, size_t offset) {
  T v{};
  if (offset + sizeof v <= record.size()) std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}
std::string textAt(const ha::Bytes& record, size_t offset, size_t length) {
  std::string s(reinterpret_cast<const char*>(record.data() + offset), length);
  return s.substr(0, s.find('\0'));
}

struct PosixOverTheWire : ha::test::FileCommandsOnExt4 {
  void prepare() override { ASSERT_EQ(::chmod(path("file").c_str(), 0600), 0); }
  void SetUp() override {
    FileCommandsOnExt4::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A little-endian client with 64-bit data and inodes: the records' full forms.
    for (auto [code, value] : {std::pair{1164, 1}, std::pair{11641, 64}, std::pair{11642, 64}})
      ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(code), Value(int32_t(value)))));
  }
  void TearDown() override {
    if (volume && volume->ready()) std::system(("chattr -i -a '" + path("file") + "' 2>/dev/null").c_str());
  }

  // An int result and the reply's code.
  std::pair<int64_t, int32_t> status(uint32_t code, Value arguments) {
    auto [value, err] = ask(code, std::move(arguments));
    return {value.isNull() ? -999 : value.longLongValue(), err};
  }
};

TEST_F(PosixOverTheWire, LstatRecordsAgreeWithTheSystemsTools) {
  ASSERT_EQ(std::system(("chattr +d '" + path("file") + "'").c_str()), 0);
  for (const char* name : {"file", "folder", "link"}) {
    SCOPED_TRACE(name);
    auto [value, code] = ask(11571, Value(path(name)));
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(value.isData());
    const ha::Bytes& st = value.dataValue();
    ASSERT_EQ(st.size(), 144u);
    auto o = oracle("lstat", path(name));
    EXPECT_EQ(at<uint32_t>(st, 0), std::stoull(o["dev"]));
    EXPECT_EQ(at<uint16_t>(st, 4), std::stoul(o["mode"]));
    EXPECT_EQ(at<uint16_t>(st, 6), std::stoul(o["nlink"]));
    EXPECT_EQ(at<uint64_t>(st, 8), std::stoull(o["ino"]));
    EXPECT_EQ(at<uint32_t>(st, 16), std::stoul(o["uid"]));
    EXPECT_EQ(at<uint32_t>(st, 20), std::stoul(o["gid"]));
    EXPECT_EQ(at<int64_t>(st, 48) * 1000000000 + at<int64_t>(st, 56), std::stoll(o["mtime_ns"]));
    EXPECT_EQ(at<int64_t>(st, 64) * 1000000000 + at<int64_t>(st, 72), std::stoll(o["ctime_ns"]));
    EXPECT_EQ(at<int64_t>(st, 80), std::stoll(o["birth_s"]));  // ext4 keeps birth times
    EXPECT_EQ(at<int64_t>(st, 96), std::stoll(o["size"]));
    EXPECT_EQ(at<int64_t>(st, 104), std::stoll(o["blocks"]));
    EXPECT_EQ(at<int32_t>(st, 112), std::stoi(o["blksize"]));
    EXPECT_EQ(at<uint32_t>(st, 116), std::string(name) == "file" ? ha::macfs::kUserNoDump : 0u);
  }
  // The byte-path form, and a missing item: nil with the client's errno.
  EXPECT_TRUE(ask(1157, bytes(path("file"))).first.isData());
  EXPECT_EQ(ask(1157, bytes(path("missing"))), std::make_pair(Value(), ha::kDarwinENOENT));
}

TEST_F(PosixOverTheWire, StatfsRecordsAgreeWithTheSystemsTools) {
  auto [value, code] = ask(11631, Value(path("folder")));
  ASSERT_EQ(code, 0);
  const ha::Bytes& f = value.dataValue();
  ASSERT_EQ(f.size(), 2168u);
  auto o = oracle("statfs", path("folder"));
  EXPECT_EQ(at<uint32_t>(f, 0), std::stoul(o["frsize"]));
  EXPECT_EQ(at<int32_t>(f, 4), std::stoi(o["bsize"]));
  EXPECT_EQ(at<uint64_t>(f, 8), std::stoull(o["blocks"]));
  EXPECT_EQ(at<uint64_t>(f, 16), std::stoull(o["bfree"]));
  EXPECT_EQ(at<uint64_t>(f, 24), std::stoull(o["bavail"]));
  EXPECT_EQ(at<uint64_t>(f, 32), std::stoull(o["files"]));
  EXPECT_EQ(at<uint64_t>(f, 40), std::stoull(o["ffree"]));
  EXPECT_EQ(at<uint32_t>(f, 60), 0xEF53u);  // the ext4 magic
  EXPECT_EQ(textAt(f, 72, 16), o["fstype"]);
  EXPECT_EQ(textAt(f, 88, 1024), o["target"]);
  EXPECT_EQ(textAt(f, 1112, 1024), o["source"]);
  EXPECT_EQ(at<uint32_t>(f, 64) & 0x1000u, 0x1000u);  // local
  EXPECT_EQ(at<uint32_t>(f, 2156), 1u);
  EXPECT_EQ(at<uint32_t>(f, 2160) & 0x10000u, 0u);  // never compression
  EXPECT_EQ(at<uint32_t>(f, 2160) & 0x2u, 0x2u);    // symbolic links
  EXPECT_EQ(ask(1163, bytes(path("missing"))), std::make_pair(Value(), ha::kDarwinENOENT));
}

// chmod and chflags on a link change the link's own state only: the 0600 file it points to
// stays 0600 and without inode flags.
TEST_F(PosixOverTheWire, CallsOnALinkLeaveItsTargetAlone) {
  EXPECT_EQ(status(1161, args({Value(path("link")), Value(int32_t(0777))})), std::make_pair(int64_t(0), 0));
  EXPECT_EQ(status(1160, args({bytes(path("link")), Value(int32_t(0777))})), std::make_pair(int64_t(0), 0));
  const int32_t flags = int32_t(ha::macfs::kUserImmutable | ha::macfs::kUserHidden);
  EXPECT_EQ(status(1162, args({bytes(path("link")), Value(flags)})), std::make_pair(int64_t(0), 0));
  struct stat st {};
  ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto target = oracle("lstat", path("file"));
  EXPECT_EQ(target["lsattr_i"], "0");
  auto [link, code] = ask(11571, Value(path("link")));
  EXPECT_EQ(at<uint32_t>(link.dataValue(), 116), uint32_t(flags));
  auto [file, fileCode] = ask(11571, Value(path("file")));
  EXPECT_EQ(at<uint32_t>(file.dataValue(), 116), 0u);
}

TEST_F(PosixOverTheWire, FlagsOnAFileReachItsInodeAndComeBackWhole) {
  const int32_t flags = int32_t(ha::macfs::kUserImmutable | ha::macfs::kUserHidden);
  EXPECT_EQ(status(11621, args({Value(path("file")), Value(flags)})), std::make_pair(int64_t(0), 0));
  EXPECT_EQ(oracle("lstat", path("file"))["lsattr_i"], "1");
  auto [file, code] = ask(11571, Value(path("file")));
  EXPECT_EQ(at<uint32_t>(file.dataValue(), 116), uint32_t(flags));
  // The restricted bit: refused by the text form, dropped by the byte form.
  const int32_t restricted = flags | int32_t(ha::macfs::kSystemRestricted);
  EXPECT_EQ(status(11621, args({Value(path("file")), Value(restricted)})), std::make_pair(int64_t(-1), ha::kDarwinEPERM));
  EXPECT_EQ(status(1162, args({bytes(path("file")), Value(int32_t(0))})), std::make_pair(int64_t(0), 0));
  EXPECT_EQ(oracle("lstat", path("file"))["lsattr_i"], "0");
}

TEST_F(PosixOverTheWire, OwnersLinksAndURLs) {
  EXPECT_EQ(status(11581, args({Value(path("link")), Value(int32_t(123)), Value(int32_t(456))})),
            std::make_pair(int64_t(0), 0));
  struct stat st {};
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 456u);
  ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // the link itself, not its target

  EXPECT_EQ(status(1159, args({bytes(path("file")), bytes(path("hard"))})), std::make_pair(int64_t(0), 0));
  EXPECT_EQ(status(11591, args({Value(path("file")), Value(path("hard"))})), std::make_pair(int64_t(-1), ha::kDarwinEEXIST));
  EXPECT_EQ(status(1159, args({bytes(path("file"))})), std::make_pair(int64_t(-1), ha::kDarwinEINVAL));

  // A URL travels in the archive form only.
  auto reply = client.call(ha::test::agentRequest(FourCC(13206), Value(path("folder")), ha::SerializationMode::Archive));
  ASSERT_TRUE(reply && reply->value);
  EXPECT_EQ(reply->header.errCode, 0);
  const Value& url = *reply->value;
  EXPECT_TRUE(url.isURL());
  EXPECT_EQ(url.stringValue(), "file://" + path("folder") + "/");
}

// Kinds come from the shared MIME database, by name and else by content.
TEST_F(PosixOverTheWire, KindsAreTheDesktopsNames) {
  std::ofstream(path("notes.txt")) << "plain words";
  std::ofstream(path("noname")) << "%PDF-1.4\n";
  struct Row {
    const char* name;
    Value kind;
    int32_t code;
  };
  for (const auto& row : {Row{"folder", Value("folder"), 0}, Row{"notes.txt", Value("plain text document"), 0},
                          Row{"noname", Value("PDF document"), 0}, Row{"missing", Value(), ha::kFileNotFoundErr}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask(13207, Value(path(row.name))), std::make_pair(row.kind, row.code));
  }
}

}  // namespace
