// labels: integration slow
// The item stream over TCP against the agent binary: loads (1203) on a loop-mounted ext4
// volume read back by an independent reader (tests/agent/item_stream_oracle.py: struct and
// plistlib), every piece of a load forwarded to a save (1204) on xfs and the trees compared
// by Python (os.lstat, os.getxattr), the save's name clashes, owners and replacements, and
// streams from the Python writer that the save must refuse without making anything outside
// its destination.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using ha::Value;
namespace fs = std::filesystem;

// The probe carries both directions: a load's bytes come back in its replies, and a save's bytes
// go in with its arguments. The helpers load() and save() close their task with kEnd after the
// last probe.
constexpr uint32_t kProbe = 1195, kEnd = 1196, kBeginLoad = 1203, kBeginSave = 1204;
constexpr int32_t kBadStream = -8902;
// save() cuts its stream at this size wherever that falls, so a record may begin in one piece and
// end in the next. The longest data block in the expected listings below has the same length.
constexpr size_t kPieceSize = 131072;

// The command goes through a shell and just the script's path is quoted here, so callers put their
// own quotes around each path in `arguments`.
std::string oracle(const std::string& arguments) {
  return ha::test::commandOutput(std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/item_stream_oracle.py' " +
                                 arguments);
}

// -999 stands for a missing key, so an absent count fails its comparison instead of passing as 0,
// and a reply without "stat" reads as "no longer running" in the waiting loops.
int64_t entry(const Value& reply, const char* key) {
  const Value* v = reply.find(key);
  return v ? v->longLongValue() : -999;
}

// The code sits one level down, under "err" and then "c". 0 means that either of them is missing,
// so a test that expects a failure must compare with the exact code.
int64_t errorCode(const Value& reply) {
  const Value* err = reply.find("err");
  const Value* c = err ? err->find("c") : nullptr;
  return c ? c->longLongValue() : 0;
}

// Eight digits and the closing NUL fill the nine bytes. The mask keeps the low 32 bits:
// 0x10000000c gives "0000000c", the width of the IDs in the reader's lines.
std::string hex8(uint64_t v) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", unsigned(v & 0xFFFFFFFF));
  return out;
}

// lstat gives a symbolic link's own inode rather than its target's. 0 means the item could not be
// read.
uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a load handed out: the counting pass's reply, every piece of "data", the last reply
// and the finishing probe's code.
struct Loaded {
  Value counted;
  // In the order the probes returned them; joined() relies on that order to rebuild the stream.
  std::vector<ha::Bytes> pieces;
  Value last;
  int32_t code = 0;
  ha::Bytes joined() const {
    ha::Bytes all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

// What a save ended with: the last progress reply, the "cItems" reply (null when none came)
// and the finishing probe's code.
struct Saved {
  Value last;
  Value created;
  int32_t code = 0;
};

// Loads read from the base fixture's ext4 tree and saves write to the xfs volume, so a round trip
// crosses file systems. load() and save() drive a whole task each; tests that need to stop in the
// middle use beginLoad() and probe() directly.
struct ItemStreamTasks : ha::test::FileCommandsOnExt4 {
  std::optional<ha::test::LoopVolume> xfs;

  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
  }
  std::string onXfs(const std::string& name) const { return (*xfs / name).string(); }

  // The dictionary is sent even when empty; a probe without entries just asks for progress, for
  // the next data of a load, or for the "cItems" of a finished save.
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ask(kProbe, args({number, Value(std::move(arguments))}));
  }

  // The item names are relative to `folder`, which is itself relative to the ext4 volume; an empty
  // `folder` means the top of that volume.
  Value beginLoad(const std::string& folder, const std::vector<std::string>& items) {
    Value names = Value::array();
    for (const auto& i : items) names.push(Value(i));
    auto [number, code] = ask(kBeginLoad, args({Value(path(folder)), names, Value::dictionary()}));
    EXPECT_EQ(code, 0);
    return number;
  }
  // Probes through the counting pass, releases the hold and takes every piece until the
  // task has finished.
  Loaded load(const std::vector<std::string>& items, const std::string& folder = "") {
    Loaded out;
    const Value number = beginLoad(folder, items);
    // "stat" is 1 while the task runs, so the wait ends when the counting pass is done or when the
    // task is already over. Without the second condition a load that fails early would run into
    // the time limit.
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          out.counted = probe(number).first;
          return entry(out.counted, "pfDone") == 1 || entry(out.counted, "stat") != 1;
        },
        20));
    // A counting pass that failed ends the hold itself, and the writing pass that follows
    // clears the error for a moment as it starts on the item: a probe then may see no error
    // and an empty "data". Either way no byte moves before the unpause.
    const Value* early = out.counted.find("data");
    EXPECT_TRUE(early == nullptr || early->dataValue().empty()) << "nothing moves before unpause";
    out.last = out.counted;  // a load that failed in its counting pass may be over already
    // This first answer can already hold data, so it enters the loop below as it is. Probing again
    // before looking at it would lose the start of the stream.
    auto answer = probe(number, {{"unpause", Value::boolean(true)}});
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          if (answer.first.isDictionary()) {
            out.last = answer.first;
            // Data is taken before "stat" is looked at, because the reply that reports the end may
            // also carry the last bytes.
            if (const Value* d = answer.first.find("data"); d && !d->dataValue().empty()) out.pieces.push_back(d->dataValue());
            if (entry(answer.first, "stat") != 1) return true;
          } else {
            // An answer that is no dictionary ends the loop and leaves `last` at the latest real
            // progress reply.
            return true;
          }
          // The next probe comes after the current answer has been used up, so no answer is
          // overwritten unread.
          answer = probe(number);
          return false;
        },
        60));
    out.code = answer.second;
    ask(kEnd, number);
    return out;
  }

  // Begins a save into `dest` with `initial` arguments, hands it `stream` in pieces and
  // probes until it has finished, then once more for "cItems".
  Saved save(const std::string& dest, Value::Dictionary initial, const ha::Bytes& stream) {
    Saved out;
    auto [number, code] = ask(kBeginSave, args({Value(dest), Value(std::move(initial))}));
    EXPECT_EQ(code, 0);
    // A stream of 300000 bytes goes out as 131072, 131072 and 37856 bytes; an empty stream sends
    // no piece at all.
    for (size_t at = 0; at < stream.size(); at += kPieceSize) {
      const auto end = stream.begin() + ptrdiff_t(std::min(stream.size(), at + kPieceSize));
      auto reply = probe(number, {{"data", Value(ha::Bytes(stream.begin() + ptrdiff_t(at), end))}});
      if (reply.first.isDictionary()) out.last = reply.first;
      // A save that refuses the stream stops running before it has had everything, and the
      // remaining pieces are then held back.
      if (entry(reply.first, "stat") != 1) break;
    }
    std::pair<Value, int32_t> answer;
    // The last piece being accepted does not mean it has been written, so probes without data
    // follow until the save stops running.
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          answer = probe(number);
          if (answer.first.isDictionary()) out.last = answer.first;
          return entry(answer.first, "stat") != 1;
        },
        60));
    out.code = answer.second;
    // The order matters: the finishing reply comes first, the next probe fetches "cItems", the one
    // after that must be null, and then the task is ended.
    out.created = probe(number).first;
    EXPECT_TRUE(probe(number).first.isNull()) << "cItems are handed out once";
    ask(kEnd, number);
    return out;
  }
  // A stream of the Python writer's case.
  ha::Bytes written(const std::string& name) {
    const std::string file = (tmp.path() / name).string();
    // The case name doubles as the file name, so each case keeps its own file in the temporary
    // folder.
    oracle("make " + name + " '" + file + "'");
    std::ifstream in(file, std::ios::binary);
    return ha::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The independent reader's lines for a stream.
  std::string read(const ha::Bytes& stream) {
    const std::string file = (tmp.path() / "stream").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it. Each call overwrites the file of the call before.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    return oracle("read '" + file + "'");
  }
  static void fill(const std::string& at, size_t size, char seed = 'a') {
    std::string content(size, seed);
    // The bytes run from `seed` to `seed` + 22 and the pattern repeats after 23 * 251 = 5773
    // bytes. 131072 is no multiple of that, so neighbouring blocks differ and a lost or swapped
    // block changes the content. With seed 'a', byte 0 is 'a' and byte 1 is 'h'.
    for (size_t i = 0; i < size; ++i) content[i] = char(seed + (i * 7 + i / 251) % 23);
    std::ofstream(at, std::ios::binary) << content;
  }

  ha::test::TempDir tmp;
};

// ---- Loads read by the independent reader ----

TEST_F(ItemStreamTasks, LoadsStreamAsTheFormatSaysReadByAnIndependentReader) {
  fs::create_directory(path("empty"));
  fill(path("big"), 300000);
  ASSERT_EQ(::symlink("big", path("ln").c_str()), 0);
  std::ofstream(path("plain")) << "p";
  // Sixteen digits and 48 zeros make 64 hex digits, the 32 bytes of a FinderInfo attribute.
  const std::string finder = "5445585474747874" + std::string(48, '0');  // TEXT ttxt
  ASSERT_EQ(ha::test::commandOutput("setfattr -n user.com.apple.FinderInfo -v 0x" + finder + " '" + path("plain") + "' && echo ok"), "ok\n");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);

  const Loaded loaded = load({"empty", "big", "ln", "plain", "pipe"});
  EXPECT_EQ(entry(loaded.counted, "count"), 4) << "the FIFO is neither counted nor streamed";
  // 300000 bytes of "big" and 1 of "plain"; the folder and the link add nothing to the size.
  EXPECT_EQ(entry(loaded.counted, "size"), 300001);
  EXPECT_EQ(entry(loaded.last, "stat"), 10);
  EXPECT_EQ(loaded.code, 0);
  EXPECT_EQ(entry(loaded.last, "pCount"), 4);

  // The ID in each record is the item's inode number cut to 32 bits, so the expected text has to
  // be built from the inodes the volume happened to give.
  const std::string e = hex8(inodeOf(path("empty"))), b = hex8(inodeOf(path("big"))), l = hex8(inodeOf(path("ln"))),
                    p = hex8(inodeOf(path("plain")));
  // An item without the FinderInfo attribute is still expected to report 32 bytes, all zero.
  const std::string zeros(64, '0');
  // Items follow the order in which they were asked for, and a record that opens a part is closed
  // by its name reversed, as "fold" by "dlof". The blocks of "big" add up: 131072 + 131072 + 37856
  // = 300000, and "atad" gives their number, 3. The resource fork is announced even when its
  // length is 0.
  const std::string expected =
      "fold " + e + " a0000000 empty\n" +
      "attr " + e + " 90000000 type=NSFileTypeDirectory name=empty\n" +
      "xttr " + e + " 18000000 finder=" + zeros + " keys=-\n" +
      "cont " + e + " a0000000 -\n" + "tnoc " + e + " c0000000 -\n" + "dlof " + e + " c0000000 -\n" +
      "file " + b + " a0000000 big\n" +
      "attr " + b + " 90000000 type=NSFileTypeRegular name=big\n" +
      "xttr " + b + " 18000000 finder=" + zeros + " keys=-\n" +
      "data " + b + " a0000000 300000\n" +
      "blok " + b + " 00000001 len=131072\n" + "blok " + b + " 00000002 len=131072\n" +
      "blok " + b + " 00000003 len=37856\n" + "atad " + b + " c0000000 3\n" +
      "rsrc " + b + " 28000000 0\n" + "crsr " + b + " 48000000 0\n" + "elif " + b + " c0000000 -\n" +
      "link " + l + " a0000000 ln\n" + "dest " + l + " 90000000 big\n" + "knil " + l + " c0000000 -\n" +
      "file " + p + " a0000000 plain\n" +
      "attr " + p + " 90000000 type=NSFileTypeRegular name=plain\n" +
      "xttr " + p + " 18000000 finder=" + finder + " keys=-\n" +
      "data " + p + " a0000000 1\n" + "blok " + p + " 00000001 len=1\n" + "atad " + p + " c0000000 1\n" +
      "rsrc " + p + " 28000000 0\n" + "crsr " + p + " 48000000 0\n" + "elif " + p + " c0000000 -\n" +
      "balanced\n";
  EXPECT_EQ(read(loaded.joined()), expected);
}

TEST_F(ItemStreamTasks, LoadCountsPackagesOnceAndCutsBlocksAtAQuarterOfTheBuffer) {
  fs::create_directories(path("tree/sub"));
  for (const char* f : {"tree/a", "tree/b", "tree/c", "tree/sub/d", "tree/sub/e"}) std::ofstream(path(f)) << "x";
  fs::create_directories(path("Thing.app/Contents"));
  std::ofstream(path("Thing.app/Contents/Info")) << "i";
  fill(path("exact"), 131072);
  fill(path("over"), 131073);

  // Two folders and five files make 7.
  EXPECT_EQ(entry(load({"tree"}).counted, "count"), 7);
  const Loaded package = load({"Thing.app"});
  // The bundle, its Contents folder and Info are three items to stream, yet "dispCt" shows the
  // package as one.
  EXPECT_EQ(entry(package.counted, "count"), 3);
  EXPECT_EQ(entry(package.counted, "dispCt"), 1);
  EXPECT_EQ(entry(package.last, "pDispCt"), 1);

  const std::string exact = read(load({"exact"}).joined());
  // "atad" directly after the first block proves that a file of exactly one block gets no empty
  // second one. One byte more, as in "over", needs a second block of length 1.
  EXPECT_NE(exact.find("blok " + hex8(inodeOf(path("exact"))) + " 00000001 len=131072\natad"), std::string::npos) << exact;
  const std::string over = read(load({"over"}).joined());
  EXPECT_NE(over.find("00000001 len=131072\nblok " + hex8(inodeOf(path("over"))) + " 00000002 len=1\natad"),
            std::string::npos)
      << over;
}

TEST_F(ItemStreamTasks, AMissingNameEndsTheLoadWithItsErrorAndAnEmptyStream) {
  const Loaded loaded = load({"nothing"});
  // "stat" 10 says that the task is over, not that it succeeded: here it comes with an error,
  // given both in the reply's "err" and as the reply code.
  EXPECT_EQ(entry(loaded.last, "stat"), 10);
  EXPECT_EQ(errorCode(loaded.last), ha::kDarwinENOENT);
  EXPECT_EQ(loaded.code, ha::kDarwinENOENT);
  EXPECT_TRUE(loaded.pieces.empty());
}

TEST_F(ItemStreamTasks, ANameThatIsNoUtf8FailsTheLoadWithEILSEQInsteadOfVanishing) {
  fs::create_directory(path("bad"));
  std::ofstream(path("bad/ok")) << "o";
  // The bytes FF and FE never occur in UTF-8, but ext4 takes them in a name. The readable file
  // beside it shows that one bad name fails the whole load.
  std::ofstream(path("bad/\xff\xfe")) << "x";
  const Loaded loaded = load({"bad"});
  EXPECT_EQ(entry(loaded.last, "stat"), 10);
  EXPECT_EQ(errorCode(loaded.last), ha::kDarwinEILSEQ);
  EXPECT_EQ(loaded.code, ha::kDarwinEILSEQ);
}

// The bytes the agent has read so far (its /proc io counter): the load's reads show in it
// without a probe taking anything from the buffer.
uint64_t bytesRead(pid_t pid) {
  // "rchar" counts what read calls return, including bytes served from the page cache. A counter
  // of disk reads could stay still for a file that was only just written. 0 is returned when the
  // counter cannot be read.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST_F(ItemStreamTasks, AbortAgainstAFullBufferCancelsTheLoad) {
  // 4 MiB is 32 blocks of 131072 bytes, far more than the four awaited below.
  fill(path("large"), 4 << 20);
  const Value number = beginLoad("", {"large"});
  ASSERT_TRUE(ha::test::waitUntil([&] { return entry(probe(number).first, "pfDone") == 1; }, 20));
  // Taken after the counting pass and before the unpause, so the difference covers the reads of
  // the writing pass from its start.
  const uint64_t before = bytesRead(agent.process->pid());
  // From here to the abort the test sends no probe, since a probe would take data out and make
  // room in the buffer.
  probe(number, {{"unpause", Value::boolean(true)}});
  // Four blocks read: the fourth waits for room the buffer no longer has.
  ASSERT_TRUE(ha::test::waitUntil([&] { return bytesRead(agent.process->pid()) - before >= 4 * 131072; }, 20));
  auto [reply, code] = probe(number, {{"abort", Value::boolean(true)}});
  // A cancelled load reports -10, where a finished or failed one reports 10.
  EXPECT_EQ(entry(reply, "stat"), -10);
  EXPECT_EQ(errorCode(reply), ha::kCocoaUserCancelledError);
  EXPECT_EQ(code, ha::kCocoaUserCancelledError);
  // Fewer bytes than the file holds were processed, so the load was cut short rather than finished
  // before the abort.
  EXPECT_LT(entry(reply, "pSize"), 4 << 20);
}

// ---- Round trips ----

// A tree with every kind the stream carries, owned by 1234:5678, and a FIFO it leaves out.
void makeTree(const std::function<std::string(const std::string&)>& at) {
  // A failed ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well. The steps below depend on their order: contents, owner, mode, times,
  // and the lock last.
  fs::create_directories(at("tree/sub"));
  ItemStreamTasks::fill(at("tree/data"), 300000);
  std::ofstream(at("tree/attrs")) << "with attributes";
  ASSERT_EQ(ha::test::commandOutput("setfattr -n user.note -v hello '" + at("tree/attrs") + "' && setfattr -n "
                                    "user.com.apple.ResourceFork -v 0x0102030405 '" + at("tree/attrs") + "' && echo ok"),
            "ok\n");
  ASSERT_EQ(::symlink("data", at("tree/link").c_str()), 0);
  std::ofstream(at("tree/sub/inner")) << "inner";
  ASSERT_EQ(::mkfifo(at("tree/sub/pipe").c_str(), 0644), 0);
  std::ofstream(at("tree/setuid")) << "s";
  std::ofstream(at("tree/locked")) << "l";
  for (const char* p : {"tree", "tree/sub", "tree/data", "tree/attrs", "tree/link", "tree/sub/inner", "tree/sub/pipe",
                        "tree/setuid", "tree/locked"})
    ASSERT_EQ(::lchown(at(p).c_str(), 1234, 5678), 0);
  // The mode is set after the owner because a change of owner clears the set-ID bits of an
  // executable file.
  ASSERT_EQ(::chmod(at("tree/setuid").c_str(), 06755), 0);
  // Writing would move the modification times, so they are set once the contents are there. The
  // lock comes last in the same command, since an immutable file refuses new times, owners and
  // modes.
  ASSERT_EQ(ha::test::commandOutput("touch -h -d '2020-02-03 04:05:06.789' '" + at("tree/data") + "' '" +
                                    at("tree/attrs") + "' '" + at("tree/setuid") + "' '" + at("tree/locked") +
                                    "' '" + at("tree/sub/inner") + "' && chattr +i '" + at("tree/locked") + "' && echo ok"),
            "ok\n");
}

TEST_F(ItemStreamTasks, ALoadForwardedToASaveOnXfsRebuildsTheTreeAndReportsCreatedItems) {
  ASSERT_NO_FATAL_FAILURE(makeTree([this](const std::string& n) { return path(n); }));
  const Loaded loaded = load({"tree"});
  ASSERT_EQ(loaded.code, 0);
  EXPECT_EQ(entry(loaded.counted, "count"), 8) << "tree, sub, data, attrs, link, inner, setuid, locked";

  struct Case {
    int mode;
    std::vector<std::string> created;  // relative to the destination
  };
  const Case cases[] = {
      {0, {}},
      {1, {"tree"}},
      {2, {}},  // every item, each folder after its contents: checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dest = onXfs("m" + std::to_string(c.mode));  // missing: made first
    const Saved saved = save(dest,
                             {{"count", entry(loaded.counted, "count") >= 0 ? Value(uint32_t(entry(loaded.counted, "count"))) : Value()},
                              {"size", Value(uint64_t(entry(loaded.counted, "size")))},
                              {"dOwner", Value::boolean(true)},
                              {"cItemMode", Value(int32_t(c.mode))}},
                             loaded.joined());
    EXPECT_EQ(saved.code, 0) << saved.last.describe();
    EXPECT_EQ(entry(saved.last, "stat"), 10);
    EXPECT_EQ(entry(saved.last, "pCount"), 8);
    // One line is the whole expected difference: the FIFO that the load left out. Any other line
    // the comparison prints fails the test.
    EXPECT_EQ(oracle("compare '" + path("tree") + "' '" + dest + "/tree'"), "missing sub/pipe\n");
    // lsattr prints the flags before the path, and the cut at 20 characters keeps an "i" in the
    // path from passing for the flag.
    EXPECT_NE(ha::test::commandOutput("lsattr -d '" + dest + "/tree/locked'").substr(0, 20).find('i'), std::string::npos)
        << "the locked file arrives locked";

    std::vector<std::string> created;
    // No "cItems" gives an empty list, which is what mode 0 expects.
    if (const Value* items = saved.created.find("cItems"))
      for (const auto& v : items->arrayValue()) created.push_back(fs::relative(v.stringValue(), dest).string());
    if (c.mode == 2) {
      ASSERT_EQ(created.size(), 8u);
      EXPECT_EQ(created.back(), "tree");
      // A path that is not in the list gets the position 8, past the end, so a missing "inner"
      // fails the comparison below instead of slipping through.
      auto pos = [&](const std::string& p) { return std::find(created.begin(), created.end(), p) - created.begin(); };
      EXPECT_LT(pos("tree/sub/inner"), pos("tree/sub"));
    } else {
      EXPECT_EQ(created, c.created);
    }
  }
}

// ---- The save's own cases ----

TEST_F(ItemStreamTasks, NameClashesAreRefusedRenamedOrReplaced) {
  const std::string dest = onXfs("dest");
  fs::create_directory(dest);
  std::ofstream(dest + "/Report.txt") << "old";
  const ha::Bytes report = written("report");
  auto content = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // With neither a rename nor a replacement allowed, the clash is an error and the old content
  // stays.
  Saved refused = save(dest, {{"count", Value(uint32_t(1))}}, report);
  EXPECT_EQ(refused.code, ha::kDuplicateNameErr);
  EXPECT_EQ(content(dest + "/Report.txt"), "old");

  // The first save finds "Report.txt" taken and makes "Report copy.txt"; the second finds both
  // taken and goes on to "Report copy_v001.txt".
  save(dest, {{"count", Value(uint32_t(1))}, {"dRename", Value::boolean(true)}}, report);
  save(dest, {{"count", Value(uint32_t(1))}, {"dRename", Value::boolean(true)}}, report);
  EXPECT_EQ(content(dest + "/Report copy.txt"), "new");
  EXPECT_EQ(content(dest + "/Report copy_v001.txt"), "new");

  Saved replaced = save(dest, {{"count", Value(uint32_t(1))}, {"dReplace", Value::boolean(true)}, {"cItemMode", Value(int32_t(1))}}, report);
  EXPECT_EQ(replaced.code, 0);
  EXPECT_EQ(content(dest + "/Report.txt"), "new");
  const Value* items = replaced.created.find("cItems");
  ASSERT_TRUE(items);
  // The item is reported under its final name, even though it took the place of another one.
  EXPECT_EQ(items->arrayValue().at(0).stringValue(), dest + "/Report.txt");

  save(dest, {{"count", Value(uint32_t(1))}, {"dUseName", Value("Other.txt")}}, report);
  EXPECT_EQ(content(dest + "/Other.txt"), "new");
  // ls -A also shows names that begin with a dot, so a leftover would appear. The C locale sorts
  // by byte: a space comes before ".", and "." before "_".
  EXPECT_EQ(ha::test::commandOutput("LC_ALL=C ls -A '" + dest + "'"), "Other.txt\nReport copy.txt\nReport copy_v001.txt\nReport.txt\n")
      << "no hidden item is left";
}

// A locked file is saved whole and locked, into a free name and in place of another item;
// nothing is left under a hidden name.
TEST_F(ItemStreamTasks, ALockedFileIsSavedLockedWhetherItReplacesAnItemOrNot) {
  std::ofstream(path("locked")) << "locked";
  // The lock follows the writing, since an immutable file cannot be opened for writing.
  ASSERT_EQ(std::system(("chattr +i '" + path("locked") + "'").c_str()), 0);
  const Loaded loaded = load({"locked"});
  ASSERT_EQ(loaded.code, 0);
  auto content = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Row {
    const char* what;
    std::string dest;
    bool replaces;
  };
  const Row rows[] = {{"into a free name", onXfs("free"), false}, {"in place of another file", onXfs("taken"), true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::create_directory(r.dest);
    if (r.replaces) std::ofstream(r.dest + "/locked") << "old";
    Saved saved = save(r.dest, {{"count", Value(uint32_t(1))}, {"dReplace", Value::boolean(r.replaces)}}, loaded.joined());
    EXPECT_EQ(saved.code, 0);
    EXPECT_EQ(content(r.dest + "/locked"), "locked");
    // The fifth column of lsattr's output is the immutable flag.
    EXPECT_EQ(ha::test::commandOutput("lsattr -d '" + r.dest + "/locked' | cut -c5"), "i\n");
    EXPECT_EQ(ha::test::commandOutput("LC_ALL=C ls -A '" + r.dest + "'"), "locked\n");
  }
}

TEST_F(ItemStreamTasks, WithoutDOwnerItemsTakeTheDestinationFoldersOwner) {
  ASSERT_NO_FATAL_FAILURE(makeTree([this](const std::string& n) { return path(n); }));
  const std::string dest = onXfs("owned");
  fs::create_directory(dest);
  // These numbers differ from the source tree's 1234:5678, so an owner copied from the source
  // cannot pass for the destination's.
  ASSERT_EQ(::chown(dest.c_str(), 4321, 8765), 0);
  const Loaded loaded = load({"tree"});
  const Saved saved = save(dest, {{"count", Value(uint32_t(entry(loaded.counted, "count")))}}, loaded.joined());
  EXPECT_EQ(saved.code, 0);
  const std::string owners = ha::test::commandOutput("find '" + dest + "/tree' -printf '%u:%g %m %p\\n' | sort -k3");
  // find prints an item when its user or its group is wrong, so empty output means that both fit
  // throughout. The listing in `owners` just explains a failure.
  EXPECT_EQ(ha::test::commandOutput("find '" + dest + "/tree' ! -user 4321 -o ! -group 8765"), "") << owners;
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/tree/setuid").c_str(), &st), 0);
  // Changing the owner clears these bits, so they are there at the end only if the mode is set
  // after the owner.
  EXPECT_EQ(st.st_mode & 07777, 06755u) << "set-ID bits survive the owner change";
}

TEST_F(ItemStreamTasks, ReplacingABindMountPointFailsAndKeepsWhatIsMounted) {
  const std::string dest = onXfs("dest");
  fs::create_directories(dest + "/mnt");
  fs::create_directories(onXfs("source"));
  std::ofstream(onXfs("source/kept")) << "k";
  // Source and mount point lie on the same xfs volume, so they share a device number and comparing
  // those would not reveal the mount.
  ASSERT_EQ(::mount(onXfs("source").c_str(), (dest + "/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  // The destructor also runs when an ASSERT leaves the test early, and the detach works while the
  // mount is in use. A mount left in place would hold on to the xfs volume.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dest + "/mnt"};

  const Saved saved = save(dest, {{"count", Value(uint32_t(1))}, {"dReplace", Value::boolean(true)}}, written("mnt"));
  EXPECT_EQ(saved.code, ha::kDarwinEBUSY);
  EXPECT_TRUE(fs::exists(dest + "/mnt/kept"));
  EXPECT_EQ(ha::test::commandOutput("LC_ALL=C ls -A '" + dest + "'"), "mnt\n") << "no hidden item is left";
}

TEST_F(ItemStreamTasks, StreamsBreakingTheLimitsAreBadAndMakeNothingOutsideTheDestination) {
  const char* faults[] = {"name-empty", "name-dot", "name-dotdot", "name-slash", "name-nul", "name-long",
                          "compressed", "mode-1",   "big-block",   "deep",       "cut"};
  for (const char* name : faults) {
    SCOPED_TRACE(name);
    // Each fault gets its own folder, and the "d-" prefix lets the search at the end tell these
    // folders from anything made beside them.
    const std::string dest = onXfs(std::string("d-") + name);
    fs::create_directory(dest);
    const Saved saved = save(dest, {{"count", Value(uint32_t(2000))}}, written(name));
    EXPECT_EQ(saved.code, kBadStream) << saved.last.describe();
    EXPECT_EQ(entry(saved.last, "stat"), 10);
    EXPECT_FALSE(fs::exists(dest + "/cut")) << "a file whose data fork was cut off is removed";
  }
  // "/.." at the top of a mounted volume leads to the folder that holds the mount point, so this
  // search also covers the level above the volume.
  EXPECT_EQ(ha::test::commandOutput("find '" + xfs->mountPoint().string() + "/..' -name escaped"), "");
  // find also prints its starting point, so that single line means nothing was made next to the
  // "d-" folders.
  EXPECT_EQ(ha::test::commandOutput("find '" + xfs->mountPoint().string() + "' -maxdepth 1 ! -name 'd-*' ! -name lost+found"),
            xfs->mountPoint().string() + "\n");

  // This folder is made after the search above, which would otherwise list it because its name has
  // no "d-" prefix.
  const std::string dest = onXfs("entries");
  fs::create_directory(dest);
  const Saved saved = save(dest, {{"count", Value(uint32_t(4))}}, written("empty-entry"));
  EXPECT_EQ(saved.code, 0) << "an empty entry counts as one item, and the save finishes";
  // "box", "a" and "b" are three items, and the empty entry is the fourth.
  EXPECT_EQ(entry(saved.last, "pCount"), 4);
  EXPECT_TRUE(fs::exists(dest + "/box/a") && fs::exists(dest + "/box/b"));
}

}  // namespace
