// labels: unit
// The volume status database on files Python writes and reads back (its own record
// format), and the remount's command line through a stub mount program.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/tasks/volume_ownership.h"
#include "filemanager/tasks/volume_status_db.h"
#include "filemanager/console_capture.h"
#include "platform/system_paths.h"
#include "support/command_output.h"
#include "support/disk_sysroot.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

namespace {

using namespace ha::tasks;
namespace fs = std::filesystem;

// Checks the status database, the UUID helpers and the remount. In the database tests a separate
// Python process lays down the records, the library works on the same path, and the bytes are then
// read back outside the library. The fixed record length of 27 bytes ties the steps together,
// since offsets and file sizes are worked out from it. The remount tests need root: each mounts a
// small volume, calls the library and lets a destructor unmount it before its folder is removed.
// Those that adopt a volume create the support folder first.
constexpr VolumeUUID kFirst{0x01234567, 0x89ABCDEF}, kSecond{0x11111111, 0x22222222}, kThird{0xAAAAAAAA, 0x0000000B};

// Runs Python with the database path and `args`; its standard output.
std::string python(const std::string& script, const std::string& path, const std::string& args = "") {
  // The shell sees the script and the path in single quotes, so neither may contain one; the
  // scripts use double quotes for that reason. `args` goes in unquoted, which lets a caller pass
  // several arguments but leaves the quoting to it.
  const std::string cmd = std::string(HA_PYTHON) + " -c '" + script + "' '" + path + "' " + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // pclose waits for Python to exit, so a file the script wrote is complete when this function
  // returns.
  if (pipe) ::pclose(pipe);
  return out;
}
// Writes records "UUID:STATUS" (hex) in Python's own format, then `tail` verbatim.
void writeRecords(const std::string& path, const std::string& records, const std::string& tail = "") {
  // Each record becomes 16 hex digits, a colon, a space, 8 hex digits and a newline, 27 bytes in
  // all: "0123456789ABCDEF:1" is written as "0123456789ABCDEF: 00000001\n". The quotes around
  // `tail` make an empty one still arrive as sys.argv[3], which the script reads unconditionally.
  python("import sys\n"
         "recs = [r.split(\":\") for r in sys.argv[2].split()]\n"
         "data = \"\".join(\"%016X: %08X\\n\" % (int(u, 16), int(s, 16)) for u, s in recs) + sys.argv[3]\n"
         "open(sys.argv[1], \"w\").write(data)",
         path, "'" + records + "' '" + tail + "'");
}
// The empty `end` stops print from adding a newline, so the result can be compared with the file's
// exact text.
std::string contents(const std::string& path) { return python("import sys; print(open(sys.argv[1]).read(), end=\"\")", path); }

struct VolumeStatusDatabase : ::testing::Test {
  // Declared first because `path` is built from it, and destroyed last, after the handle on the
  // file inside it.
  ha::test::TempDir dir;
  std::string path = (dir / "volinfo.database").string();
  std::unique_ptr<VolumeStatusDB> db;
  // A failed ASSERT leaves only this helper, not the test that called it. The database is opened
  // after the test has written its records, so this can't be done in SetUp.
  void open() { ASSERT_EQ(OpenVolumeStatusDB(&db, path), 0); }
  void TearDown() override {
    if (db) CloseVolumeStatusDB(std::move(db));
  }
};

TEST_F(VolumeStatusDatabase, ReadsRecordsOfAnyCaseAndMarksThemRecorded) {
  writeRecords(path, "0123456789ABCDEF:1 1111111122222222:0");
  open();
  uint32_t status = 0;
  EXPECT_EQ(GetVolumeStatusDBEntry(db.get(), kFirst, &status), 0);
  // The answer is the stored status with the top bit added: 1 gives 0x80000001 and 0 gives
  // 0x80000000. The bit tells a recorded 0 from a plain zero.
  EXPECT_EQ(status, 0x80000001u);
  EXPECT_EQ(GetVolumeStatusDBEntry(db.get(), kSecond, &status), 0);
  EXPECT_EQ(status, 0x80000000u);
  EXPECT_EQ(GetVolumeStatusDBEntry(db.get(), kThird, &status), kVolumeStatusNotFound);
  EXPECT_EQ(GetVolumeStatusDBEntry(nullptr, kFirst, &status), ha::kDarwinEINVAL) << "no handle";

  // The file is replaced while the handle stays open. The next lookup must find the new text, so
  // records may not be served from what was read at opening.
  python("import sys; open(sys.argv[1], \"w\").write(\"0123456789abcdef: 0000000a\\n\")", path);
  EXPECT_EQ(FindVolumeRecordByUUID(db.get(), kFirst, &status), 0) << "lower-case digits";
  // This lower-level lookup returns the number as it stands in the file, without the top bit that
  // GetVolumeStatusDBEntry adds.
  EXPECT_EQ(status, 0xAu);
}

TEST_F(VolumeStatusDatabase, SetRewritesInPlaceOrAppendsAndRefusesOtherStatuses) {
  writeRecords(path, "0123456789ABCDEF:0 1111111122222222:1");
  open();
  EXPECT_EQ(SetVolumeStatusDBEntry(db.get(), kFirst, 1), 0);
  EXPECT_EQ(contents(path), "0123456789ABCDEF: 00000001\n1111111122222222: 00000001\n") << "same size, in place";
  EXPECT_EQ(SetVolumeStatusDBEntry(db.get(), kThird, 0), 0);
  // Three records of 27 bytes: the unknown UUID was appended. The new record starts at offset 54,
  // after the first two.
  EXPECT_EQ(fs::file_size(path), 81u);
  EXPECT_EQ(contents(path).substr(54), "AAAAAAAA0000000B: 00000000\n");
  // Only 0 and 1 are shown to be accepted; 2 is refused before anything is written, which the
  // first 27 bytes confirm.
  EXPECT_EQ(SetVolumeStatusDBEntry(db.get(), kFirst, 2), ha::kDarwinEINVAL);
  EXPECT_EQ(contents(path).substr(0, 27), "0123456789ABCDEF: 00000001\n") << "unchanged";
}

TEST_F(VolumeStatusDatabase, DeleteMovesTheLaterRecordsUp) {
  writeRecords(path, "0123456789ABCDEF:1 1111111122222222:0 AAAAAAAA0000000B:1");
  open();
  EXPECT_EQ(DeleteVolumeStatusDBEntry(db.get(), kFirst), 0);
  // Removing the first record shifts the other two up by 27 bytes and shortens the file from 81 to
  // 54, with their order kept.
  EXPECT_EQ(contents(path), "1111111122222222: 00000000\nAAAAAAAA0000000B: 00000001\n");
  EXPECT_EQ(DeleteVolumeStatusDBEntry(db.get(), kFirst), 0) << "no record is no failure";
  EXPECT_EQ(fs::file_size(path), 54u);
}

TEST_F(VolumeStatusDatabase, APartialRecordAtTheEndIsNoRecordButAMalformedOneBeforeItIsAnError) {
  // The tail has 22 of the 27 bytes of a record. Its UUID is complete and is the one looked up, so
  // only the length rule makes it count as absent.
  writeRecords(path, "1111111122222222:1", "0123456789ABCDEF: 0000");
  open();
  uint32_t status = 0;
  EXPECT_EQ(GetVolumeStatusDBEntry(db.get(), kFirst, &status), kVolumeStatusNotFound);

  // Both lines have the full length, but the first has a dash where the colon belongs. The record
  // sought is the intact second one, so the error shows that a scan stops at the malformed line
  // instead of stepping over it.
  python("import sys; open(sys.argv[1], \"w\").write(\"1111111122222222- 00000001\\n0123456789ABCDEF: 00000001\\n\")", path);
  EXPECT_EQ(GetVolumeStatusDBEntry(db.get(), kFirst, &status), ha::kDarwinEFTYPE);
  EXPECT_EQ(SetVolumeStatusDBEntry(db.get(), kFirst, 0), ha::kDarwinEFTYPE);
  EXPECT_EQ(DeleteVolumeStatusDBEntry(db.get(), kFirst), ha::kDarwinEFTYPE);
  EXPECT_EQ(fs::file_size(path), 54u) << "no second record appended, none removed";
}

TEST(VolumeUUIDText, ConvertsBothWays) {
  VolumeUUID uuid;
  EXPECT_EQ(ConvertVolumeUUIDStringToUUID("0123456789abcdef", &uuid), 0);
  EXPECT_EQ(uuid, kFirst);
  EXPECT_EQ(ConvertVolumeUUIDToString(kThird), "AAAAAAAA0000000B");
  ConvertVolumeUUIDStringToUUID("1x", &uuid);
  // Each character shifts the value by four bits: '1' gives 1, then 'x' adds 0 and makes it 0x10.
  // A short string therefore fills the low end of the second word.
  EXPECT_EQ(uuid, (VolumeUUID{0, 0x10})) << "other characters count as 0";
  VolumeUUID generated;
  GenerateVolumeUUID(&generated);
  EXPECT_TRUE(generated.valid());
}

TEST(VolumeUUIDOnDisk, LivesBigEndianInTheLastBytesOfTheRootFoldersFinderInfo) {
  ha::test::TempDir dir;
  ha::macfs::LinuxStore store;
  const std::string root = dir.path().string();
  VolumeUUID uuid;
  // With the last argument false, a missing UUID is no failure: the call returns 0 and leaves an
  // invalid UUID, and nothing is generated.
  ASSERT_EQ(GetVolumeUUID(store, root, &uuid, false), 0);
  EXPECT_FALSE(uuid.valid());
  if (int r = SetVolumeUUID(store, root, kFirst); r != 0) GTEST_SKIP() << "no Finder info here: " << r;
  auto m = store.metadata(ha::macfs::Item::atPath(root), ha::macfs::LinkMode::Target);
  ASSERT_TRUE(m && m->finderInfo);
  // The UUID takes the eight bytes from offset 24 to the end of the Finder info, the high word
  // first.
  const ha::Bytes tail(m->finderInfo->begin() + 24, m->finderInfo->end());
  EXPECT_EQ(tail, (ha::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  ASSERT_EQ(GetVolumeUUID(store, root, &uuid, true), 0);
  EXPECT_EQ(uuid, kFirst) << "a valid UUID is kept";

  // An all-zero UUID counts as none, so writing it brings back the state in which the next call
  // with `true` has to generate one.
  ASSERT_EQ(SetVolumeUUID(store, root, VolumeUUID{}), 0);
  ASSERT_EQ(GetVolumeUUID(store, root, &uuid, true), 0);
  EXPECT_TRUE(uuid.valid()) << "generated";
  VolumeUUID stored;
  // Read again without permission to generate, so a match can only come from what the previous
  // call stored.
  GetVolumeUUID(store, root, &stored, false);
  EXPECT_EQ(stored, uuid) << "and written";
}

TEST(VolumeRemount, RunsMountWithTheVolumesOptions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ha::test::TempDir dir;
  // The stub's output file lies beside the volume, not in it, because the volume is mounted
  // read-only.
  const std::string volume = (dir / "volume").string(), argvFile = (dir / "argv").string();
  fs::create_directory(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, "size=1m"), 0);
  // Declared after `dir`, so it unmounts before the temporary folder is removed, also when an
  // assertion ends the test early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const std::string stub = (dir / "mount").string();
  // The stub writes one argument per line, which keeps argument boundaries visible, and exits with
  // 3, a value that can be recognised in the result. The temporary stream closes at the end of the
  // statement; a script still open for writing could not be executed.
  std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << argvFile << "'\nexit 3\n";
  fs::permissions(stub, fs::perms::owner_all);

  EXPECT_EQ(UpdateMountStatus(volume, 1, stub), 3) << "mount's exit status";
  std::ifstream in(argvFile);
  std::stringstream s;
  s << in.rdbuf();
  // The flags the volume was mounted with have to be passed again, since a remount replaces them:
  // nosuid, nodev and ro follow "remount" in one option. The type, the source and the mount point
  // come from the mounted volume.
  EXPECT_EQ(s.str(), "-t\ntmpfs\n-o\nremount,nosuid,nodev,ro\ntmpfs\n" + volume + "\n");
  EXPECT_EQ(UpdateMountStatus((dir / "nowhere").string(), 1, stub), ha::kDarwinENOENT);
}

// A 1 MiB tmpfs, nosuid and nodev, for as long as the object lives (root only).
struct SmallTmpfs {
  ha::test::TempDir dir;
  std::string path = (dir / "volume").string();
  // create_directory must succeed before mount is tried, and the result decides whether the
  // destructor has anything to unmount.
  bool mounted = fs::create_directory(path) &&
                 ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
  ~SmallTmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// Linux's mount(8) refuses "perm" and "noperm". Owners are honoured by the file systems that
// store them, so honouring them is a remount Linux accepts, and ignoring them is refused
// without running mount, with one line that names the file system.
TEST(VolumeRemount, HonouringOwnersRemountsAndIgnoringThemIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  SmallTmpfs tmpfs;
  ASSERT_TRUE(tmpfs.mounted);
  const std::string& volume = tmpfs.path;
  EXPECT_EQ(UpdateMountStatus(volume, 1), 0);
  // Capturing starts after the accepted call, so the single line counted below belongs to the
  // refused one.
  ha::test::ConsoleCapture console;
  EXPECT_EQ(UpdateMountStatus(volume, 0), ha::kDarwinENOTSUP);
  ASSERT_EQ(console.linesContaining("couldn't update mount status").size(), 1u);
  EXPECT_NE(console.lines().front().find("tmpfs"), std::string::npos) << console.lines().front();
}

// A state the volume cannot take is refused before the database records it.
TEST(VolumeRemount, AStateTheVolumeCannotTakeIsNotRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  SmallTmpfs tmpfs;
  ASSERT_TRUE(tmpfs.mounted);
  const std::string& volume = tmpfs.path;
  // Set up before the support folder's path is asked for and before the volume is adopted.
  ha::test::DiskSysroot sysroot;
  fs::create_directories(ha::SystemPaths::get(ha::SystemPath::SupportDir));
  ha::macfs::LinuxStore store;
  ASSERT_EQ(AdoptVolume(store, volume), 0);
  ASSERT_EQ(GetVolumeStatus(store, volume), 1);
  // The refusal has to come before the record is changed. Had 0 been stored first, the next line
  // would read 0 although the mount still honours owners.
  EXPECT_EQ(DisownVolume(store, volume), ha::kDarwinENOTSUP);
  EXPECT_EQ(GetVolumeStatus(store, volume), 1) << "the volume still honours its owners";
}

// The volume's own file system, where this kernel has it: adopting records the volume and
// remounts it.
TEST(VolumeRemount, AdoptingAnHfsPlusVolumeRecordsItAndRemounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // modprobe runs only if the running kernel does not list the file system already; the test is
  // skipped when neither way yields a driver.
  if (ha::test::commandOutput("grep -w hfsplus /proc/filesystems").empty() &&
      std::system("modprobe -q hfsplus 2>/dev/null") != 0)
    GTEST_SKIP() << "this kernel has no hfsplus driver (not in /proc/filesystems, no module to load)";
  if (std::system("command -v mkfs.hfsplus >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.hfsplus (package hfsprogs)";
  ha::test::LoopVolume volume("hfsplus", 0, "Owned");
  ASSERT_TRUE(volume.ready());
  ha::test::DiskSysroot sysroot;
  fs::create_directories(ha::SystemPaths::get(ha::SystemPath::SupportDir));
  ha::macfs::LinuxStore store;
  const std::string at = volume.mountPoint().string();
  ASSERT_EQ(AdoptVolume(store, at), 0);
  EXPECT_EQ(GetVolumeStatus(store, at), 1);
}

}  // namespace
