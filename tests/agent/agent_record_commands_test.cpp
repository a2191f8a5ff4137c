// labels: integration
// The record-carrying commands over TCP against the agent binary on a loop-mounted ext4
// volume: catalog, stat and statfs records in a little-endian 64-bit and a big-endian 32-bit
// client form checked against what the system's tools say (tests/agent/posix_oracle.py);
// owners mapped once each way; references, paths and names converted both ways; a bulk read
// of a folder's three items; item information; and arguments of the wrong kind or short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "posix_oracle.h"
#include "support/temp_root.h"

namespace {

using ha::Bytes;
using ha::FourCC;
using ha::Value;

// 66 years with 17 leap days are 24107 days, times 86400 seconds.
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
// Node flags, volume, parent, node ID, content date, permissions, valence, data sizes.
constexpr int32_t kCatalogMask = 0x645E;

ha::test::Fields oracle(const std::string& what, const std::string& path) { return ha::test::posixOracle(what, path); }

// A client's record form and where its fields are.
struct Form {
  const char* what;
  int32_t byteOrder;  // 1 little-endian, else big-endian
  int32_t width;      // data and inode widths
  size_t catalogSize;
  // These lie 4 bytes further on in the 64-bit form, as the record's end does: dataLogicalSize is
  // at 108 against 104, and the size is 148 against 144. Fields before them, such as the
  // permissions at 56, are read at the same offset in both forms.
  size_t finderInfo, dataLogicalSize, valence;  // catalog offsets that move with the width
  size_t statSize, statSizeAt, statUidAt;
  size_t statfsSize;
};
constexpr Form kLittle64{"little-endian 64-bit", 1, 64, 148, 76, 108, 140, 144, 96, 16, 2168};
constexpr Form kBig32{"big-endian 32-bit", 0, 32, 144, 72, 104, 136, 96, 48, 12, 272};

// An unsigned field of `n` bytes in the form's byte order.
uint64_t field(const Bytes& record, const Form& form, size_t offset, size_t n) {
  uint64_t v = 0;
  // A field beyond the record's end reads as all ones, so a comparison with a small expected
  // number fails instead of reading out of bounds.
  if (offset + n > record.size()) return ~uint64_t(0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t byte = record[offset + i];
    // The bytes 12 34 (hex) give 0x3412 in little-endian form, where each byte is shifted to its
    // own place, and 0x1234 in big-endian form, where the earlier bytes move up.
    if (form.byteOrder == 1)
      v |= uint64_t(byte) << (8 * i);
    else
      v = v << 8 | byte;
  }
  return v;
}
// Cuts the text at its first NUL, or keeps the full length when there is none. Unlike field() it
// does not check the range, so callers assert the record's size first.
std::string textAt(const Bytes& record, size_t offset, size_t length) {
  std::string s(reinterpret_cast<const char*>(record.data() + offset), length);
  return s.substr(0, s.find('\0'));
}
// A client name: the length and the UTF-16 units in the form's byte order.
Bytes clientName(const Form& form, const std::string& ascii) {
  // The block has a fixed size: 2 bytes of length and room for 255 units of 2 bytes, 512 in all. A
  // longer name would be written past its end.
  Bytes b(512);
  auto put = [&](size_t at, uint16_t v) {
    b[at + (form.byteOrder == 1 ? 0 : 1)] = uint8_t(v);
    b[at + (form.byteOrder == 1 ? 1 : 0)] = uint8_t(v >> 8);
  };
  put(0, uint16_t(ascii.size()));
  for (size_t i = 0; i < ascii.size(); ++i) put(2 + 2 * i, uint8_t(ascii[i]));
  return b;
}

// Wraps the commands that the tests share. useForm sets the layout of the records, ref turns a
// path into the reference other commands take, and compare asks the agent whether two references
// name the same item, so that tests need not compare reference bytes.
struct RecordsOverTheWire : ha::test::FileCommandsOnExt4 {
  // The server's own accounts, as the agent reads them.
  void prepare() override {
    const auto& root = agent.root.root();
    std::filesystem::create_directories(root / "etc");
    // The owner test builds on these numbers: daemon is 1 and bin is 2 here, while the client's
    // tables swap them.
    ASSERT_TRUE(ha::test::writeTextFile(root / "etc/passwd", "daemon:x:1:1::/:/bin/false\nbin:x:2:2::/:/bin/false\n"));
    ASSERT_TRUE(ha::test::writeTextFile(root / "etc/group", "daemon:x:1:\nbin:x:2:\n"));
  }
  // Sends the byte order once and the width twice, for data and for inodes. Records read
  // afterwards have to be decoded with the same form. A failed ASSERT leaves only this function,
  // so the test itself goes on.
  void useForm(const Form& form) {
    for (auto [code, value] : {std::pair{1164, form.byteOrder}, std::pair{11641, form.width}, std::pair{11642, form.width}})
      ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(code), Value(int32_t(value)))));
  }
  // A failed lookup is recorded without ending the test, and the caller gets whatever the answer
  // holds under "1", or an empty value if there is no such entry.
  Value ref(const std::string& path) {
    auto [set, code] = ask(1118, Value(path));
    EXPECT_EQ(code, 0) << path;
    const Value* r = set.find("1");
    return r ? *r : Value();
  }
  // A result set's numbered entry.
  static Value entry(const Value& set, const char* key) {
    const Value* v = set.find(key);
    return v ? *v : Value();
  }
  // Gives 0 for the same item, kRefsDifferentErr for different ones and kParamErr when a reference
  // is unusable.
  int32_t compare(const Value& a, const Value& b) { return int32_t(ask(1134, args({a, b})).first.intValue()); }
  static Value mask(int32_t m) { return Value::integer(m, ha::NumType::Int); }
  // A number as it comes back in a property list.
  static Value number(int64_t n) { return Value(n); }
  // A URL travels in the archive form only.
  Value askForURL(uint32_t code, Value arguments) {
    auto reply = client.call(ha::test::agentRequest(FourCC(code), std::move(arguments), ha::SerializationMode::Archive));
    return reply && reply->value ? *reply->value : Value();
  }
};

TEST_F(RecordsOverTheWire, CatalogStatAndStatfsRecordsInEachFormAgreeWithTheSystemsTools) {
  for (const Form& form : {kLittle64, kBig32}) {
    SCOPED_TRACE(form.what);
    useForm(form);
    for (const char* name : {"file", "folder"}) {
      SCOPED_TRACE(name);
      auto o = oracle("lstat", path(name));
      auto [record, code] = ask(1122, args({mask(kCatalogMask), ref(path(name))}));
      ASSERT_EQ(code, 0);
      const Bytes& c = record.dataValue();
      ASSERT_EQ(c.size(), form.catalogSize);
      const bool folder = std::string(name) == "folder";
      EXPECT_EQ(field(c, form, 0, 2) & 0x10, folder ? 0x10u : 0u);
      EXPECT_NE(field(c, form, 2, 2), 0u) << "the volume";
      EXPECT_EQ(field(c, form, 4, 4), 2u) << "the volume's root folder is the parent";
      // The record holds four bytes of node ID, so only the low 32 bits of the inode number can
      // match.
      EXPECT_EQ(field(c, form, 8, 4), std::stoull(o["ino"]) & 0xFFFFFFFF);
      // The date is 48 bits of whole seconds since 1904: two high bytes at 24, four low ones at
      // 26. A modification time of 1700000000 becomes 3782844800, with zero in the high bytes;
      // they are needed from 4294967296 on.
      EXPECT_EQ(int64_t(field(c, form, 24, 2) << 32 | field(c, form, 26, 4)),
                std::stoll(o["mtime_ns"]) / 1000000000 + kSecondsFrom1904To1970);
      EXPECT_EQ(field(c, form, 56, 4), std::stoul(o["uid"]));
      EXPECT_EQ(field(c, form, 60, 4), std::stoul(o["gid"]));
      EXPECT_EQ(field(c, form, 66, 2), std::stoul(o["mode"]));
      if (folder)
        EXPECT_EQ(field(c, form, form.valence, 4), 0u);
      else
        EXPECT_EQ(field(c, form, form.dataLogicalSize, 8), std::stoull(o["size"]));

      // By path: the same record without volume and parent, which a path read never gives.
      auto [byPath, pathCode] = ask(13200, args({mask(kCatalogMask), Value(path(name))}));
      ASSERT_EQ(pathCode, 0);
      Bytes expected = c;
      // Bytes 2 and 3 are the volume, 4 to 7 the parent; the end is exclusive. All the other bytes
      // have to be equal, so both commands must fill every remaining field alike.
      std::fill(expected.begin() + 2, expected.begin() + 8, 0);
      EXPECT_EQ(byPath.dataValue(), expected);

      auto [st, statCode] = ask(11571, Value(path(name)));
      ASSERT_EQ(statCode, 0);
      ASSERT_EQ(st.dataValue().size(), form.statSize);
      EXPECT_EQ(field(st.dataValue(), form, form.statUidAt, 4), std::stoul(o["uid"]));
      EXPECT_EQ(int64_t(field(st.dataValue(), form, form.statSizeAt, 8)), std::stoll(o["size"]));
    }
    auto fs = oracle("statfs", path("folder"));
    auto [statfs, code] = ask(11631, Value(path("folder")));
    ASSERT_EQ(code, 0);
    const Bytes& f = statfs.dataValue();
    ASSERT_EQ(f.size(), form.statfsSize);
    // The fields read here have no offset in common between the layouts, and the narrow one has
    // four bytes for the block count, so its comparison holds only below 4294967296 blocks. The
    // size check above keeps the textAt reads inside the record: 75 + 90 is 165 of 272 bytes.
    if (form.width == 32) {
      EXPECT_EQ(field(f, form, 4, 4), std::stoull(fs["frsize"]));
      EXPECT_EQ(field(f, form, 12, 4), std::stoull(fs["blocks"]));
      EXPECT_EQ(textAt(f, 60, 15), fs["fstype"]);
      EXPECT_EQ(textAt(f, 75, 90), fs["target"]);
    } else {
      EXPECT_EQ(field(f, form, 0, 4), std::stoull(fs["frsize"]));
      EXPECT_EQ(field(f, form, 8, 8), std::stoull(fs["blocks"]));
      EXPECT_EQ(textAt(f, 72, 16), fs["fstype"]);
      EXPECT_EQ(textAt(f, 88, 1024), fs["target"]);
    }
  }
}

// The client knows this machine's daemon (1) as 2 and bin (2) as 1: an ID mapped twice
// comes back as the other account.
TEST_F(RecordsOverTheWire, OwnersAreMappedOnceEachWay) {
  useForm(kBig32);
  auto account = [](const char* idKey, const char* nameKey, int32_t id, const char* name) {
    return Value(Value::Dictionary{{idKey, Value(id)}, {nameKey, Value(name)}});
  };
  const Value users(Value::Array{account("uid", "uname", 2, "daemon"), account("uid", "uname", 1, "bin")});
  const Value groups(Value::Array{account("gid", "group", 2, "daemon"), account("gid", "group", 1, "bin")});
  ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(10072), args({users, groups}))));
  ASSERT_EQ(::chown(path("file").c_str(), 1, 1), 0);

  auto [record, code] = ask(1122, args({mask(kCatalogMask), ref(path("file"))}));
  ASSERT_EQ(code, 0);
  // This machine's 1 is daemon, which the client knows as 2. Mapped a second time, 2 would be
  // taken for bin and come back as 1.
  EXPECT_EQ(field(record.dataValue(), kBig32, 56, 4), 2u);
  EXPECT_EQ(field(record.dataValue(), kBig32, 60, 4), 2u);
  EXPECT_EQ(field(ask(13200, args({mask(kCatalogMask), Value(path("file"))})).first.dataValue(), kBig32, 56, 4), 2u);
  EXPECT_EQ(field(ask(11571, Value(path("file"))).first.dataValue(), kBig32, 12, 4), 2u);

  // Writing: the client's bin (1) is this machine's bin (2).
  Bytes written = record.dataValue();
  // The ID is the four bytes 56 to 59 and held 2, so its upper bytes are already zero and the
  // lowest one, at 59, is enough to change it.
  written[59] = 1;  // perms_userID, big-endian
  written[63] = 1;  // perms_groupID
  written[66] = 0x81;
  written[67] = 0xA0;  // 0100640
  EXPECT_EQ(ask(1125, args({Value(written), mask(0x400), ref(path("file"))})), std::make_pair(number(0), 0));
  struct stat st {};
  ASSERT_EQ(::lstat(path("file").c_str(), &st), 0);
  // Client 1 is bin, which is 2 here; mapped twice it would end as 1. The mask 07777 drops the
  // file type, which the record's 0100640 includes.
  EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777), std::make_tuple(2u, 2u, 0640u));

  // A record cut short after the permissions reads as zero-filled beyond its end.
  Bytes cut(written.begin(), written.begin() + 70);
  cut[59] = 2;  // the client's daemon: this machine's daemon (1)
  cut[63] = 2;
  EXPECT_EQ(ask(13201, args({Value(cut), mask(0x400), Value(path("file"))})), std::make_pair(number(0), 0));
  ASSERT_EQ(::lstat(path("file").c_str(), &st), 0);
  EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777), std::make_tuple(1u, 1u, 0640u));
}

TEST_F(RecordsOverTheWire, ReferencesPathsAndNamesConvertBothWays) {
  useForm(kBig32);
  const Value file = ref(path("file"));
  ASSERT_EQ(file.dataValue().size(), 80u);
  const Value root = ref(volume->mountPoint().string());
  const Value zeroRef(Bytes(80));

  auto [byBytes, bytesCode] = ask(1117, bytes(path("file")));
  EXPECT_EQ(entry(byBytes, "0"), number(0));
  // References got by bytes, by text and by name are compared through the agent, since the test is
  // about the item they name and not about their bytes.
  EXPECT_EQ(compare(entry(byBytes, "1"), file), 0);
  auto [byName, nameCode] = ask(1119, args({Value(clientName(kBig32, "file")), root}));
  EXPECT_EQ(entry(byName, "0"), number(0));
  EXPECT_EQ(compare(entry(byName, "1"), file), 0);
  EXPECT_EQ(compare(ref(path("folder")), file), ha::kRefsDifferentErr);

  const std::string p = path("file");
  Bytes withNul(p.begin(), p.end());
  withNul.push_back(0);
  EXPECT_EQ(ask(1115, file), std::make_pair(Value(withNul), 0));
  EXPECT_EQ(ask(1116, file), std::make_pair(Value(p), 0));
  EXPECT_EQ(ask(1153, file), std::make_pair(Value("file"), 0));
  const Value url = askForURL(1152, file);
  EXPECT_TRUE(url.isURL());
  EXPECT_EQ(url.stringValue(), "file://" + p);

  // The file specification: volume, the root folder as parent, and the name as a Pascal string.
  auto [spec, specCode] = ask(1114, file);
  ASSERT_EQ(specCode, 0);
  ASSERT_EQ(spec.dataValue().size(), 70u);
  // 2 bytes of volume and 4 of parent put the name at 6, leaving 64 of the 70 bytes for it.
  EXPECT_EQ(field(spec.dataValue(), kBig32, 2, 4), 2u);
  // The name starts with its length, 4, so five bytes are read. The literal is in two pieces
  // because \x takes all hex digits that follow: in one piece, the f of "file" would join the
  // escape and make it 0x4F.
  EXPECT_EQ(textAt(spec.dataValue(), 6, 5), std::string("\x04" "file"));

  // The volume holding the item is the one its catalog record names.
  auto [volumeSet, volumeCode] = ask(1065, file);
  auto [record, recordCode] = ask(1122, args({mask(0x4), file}));
  EXPECT_EQ(entry(volumeSet, "0"), number(0));
  // The cast lets a negative volume number match the unsigned field: -100 becomes 65436. The check
  // for nonzero below keeps two empty answers from passing as equal.
  EXPECT_EQ(uint16_t(entry(volumeSet, "1").intValue()), field(record.dataValue(), kBig32, 2, 2));
  EXPECT_NE(entry(volumeSet, "1").intValue(), 0);

  // Failures: the reference slot is 80 zero bytes, the volume 0.
  const ha::test::CommandCase failures[] = {
      {"missing path", 1118, Value(path("missing")),
       {Value(Value::Dictionary{{"0", number(ha::kFileNotFoundErr)}, {"1", zeroRef}}), ha::kFileNotFoundErr}},
      {"missing name", 1119, args({Value(clientName(kBig32, "missing")), root}),
       {Value(Value::Dictionary{{"0", number(ha::kFileNotFoundErr)}, {"1", zeroRef}}), ha::kFileNotFoundErr}},
      {"volume of no reference", 1065, zeroRef,
       {Value(Value::Dictionary{{"0", number(ha::kParamErr)}, {"1", number(0)}}), ha::kParamErr}},
      {"spec of no reference", 1114, zeroRef, {Value(), ha::kParamErr}},
      {"compare with no reference", 1134, args({file, zeroRef}), {number(ha::kParamErr), ha::kParamErr}},
  };
  expectAnswers(failures);
}

TEST_F(RecordsOverTheWire, ABulkReadOfThreeItemsFillsThreeOfSixteenSlots) {
  useForm(kBig32);
  for (const char* name : {"a", "b", "c"}) std::ofstream(path("folder/") + name) << name;
  auto [token, opened] = ask(1126, ref(path("folder")));
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(token.dataValue().size(), 8u);

  auto [bulk, code] = ask(1129, args({mask(kCatalogMask), token}));
  // Three items do not fill the 16 slots, so the read may already report the end of the folder;
  // the dictionary has to come with either code.
  ASSERT_TRUE(code == 0 || code == ha::kNoMoreItemsErr) << code;
  ASSERT_TRUE(bulk.isDictionary()) << bulk.describe();
  EXPECT_EQ(entry(bulk, "#").unsignedLongLongValue(), 3u);
  EXPECT_EQ(entry(bulk, "r").intValue(), code);
  EXPECT_EQ(entry(bulk, "d"), number(0));
  const Bytes& records = entry(bulk, "c").dataValue();
  const Bytes& refs = entry(bulk, "f").dataValue();
  const Bytes& names = entry(bulk, "n").dataValue();
  // Each block has room for 16 items however many were found: 2304, 1280 and 8192 bytes.
  ASSERT_EQ(records.size(), 16 * 144u);
  ASSERT_EQ(refs.size(), 16 * 80u);
  ASSERT_EQ(names.size(), 16 * 512u);
  EXPECT_TRUE(std::all_of(records.begin() + 3 * 144, records.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(refs.begin() + 3 * 80, refs.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(names.begin() + 3 * 512, names.end(), [](uint8_t b) { return b == 0; }));
  std::vector<std::string> seen;
  // Slot i of the three blocks describes one item. The order of the items is not fixed, so the
  // names are collected here and sorted before they are compared.
  for (size_t i = 0; i < 3; ++i) {
    const Bytes name(names.begin() + long(i * 512), names.begin() + long(i * 512 + 512));
    ASSERT_EQ(field(name, kBig32, 0, 2), 1u);
    const std::string text(1, char(field(name, kBig32, 2, 2)));
    seen.push_back(text);
    const Bytes record(records.begin() + long(i * 144), records.begin() + long(i * 144 + 144));
    EXPECT_EQ(field(record, kBig32, 104, 8), 1u) << "the data size of " << text;
    EXPECT_EQ(compare(Value(Bytes(refs.begin() + long(i * 80), refs.begin() + long(i * 80 + 80))),
                      ref(path("folder/") + text)),
              0);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  // The token names an iterator of this session only.
  ha::test::ProtocolClient other;
  // This has to run while the token is still open, or the refusal would prove nothing about
  // sessions. The first close below then succeeds, so the other session's attempt did not close
  // it.
  ASSERT_TRUE(ha::test::logIn(other, agent.port()));
  EXPECT_EQ(ha::test::askAgent(other, 1129, args({mask(kCatalogMask), token})), std::make_pair(Value(), ha::kParamErr));
  EXPECT_EQ(ha::test::askAgent(other, 1128, token), std::make_pair(number(ha::kParamErr), ha::kParamErr));

  EXPECT_EQ(ask(1128, token), std::make_pair(number(0), 0));
  EXPECT_EQ(ask(1128, token), std::make_pair(number(ha::kParamErr), ha::kParamErr));
  EXPECT_EQ(ask(1129, args({mask(kCatalogMask), token})), std::make_pair(Value(), ha::kParamErr));
}

TEST_F(RecordsOverTheWire, ItemInformationCarriesTheExtensionOnlyWhenThereIsOne) {
  std::ofstream(path("notes.txt")) << "text";
  for (const Form& form : {kLittle64, kBig32}) {
    SCOPED_TRACE(form.what);
    useForm(form);
    auto [info, code] = ask(1155, ref(path("notes.txt")));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(entry(info, "r").dataValue().size(), form.width == 64 ? 20u : 24u);
    EXPECT_EQ(field(entry(info, "r").dataValue(), form, 0, 4) & 0x1, 0x1u) << "a plain file";
    EXPECT_EQ(entry(info, "e"), Value("txt"));
    auto [folderInfo, folderCode] = ask(1155, ref(path("folder")));
    ASSERT_EQ(folderCode, 0);
    // One entry means that "r" is there and "e" is left out rather than sent empty.
    EXPECT_EQ(folderInfo.count(), 1u) << folderInfo.describe();
    EXPECT_EQ(field(entry(folderInfo, "r").dataValue(), form, 0, 4) & 0x8, 0x8u) << "a container";
  }
  auto [kind, kindCode] = ask(1156, ref(path("notes.txt")));
  EXPECT_TRUE(kind.isString()) << kindCode;
  auto [kindByExtension, extensionCode] = ask(1154, args({Value("txt"), Value(int32_t(0)), Value(int32_t(0))}));
  // The wording of a kind is not fixed here: the kind of the file and the one of its extension
  // only have to agree, and the isString check above rules out that both are nil.
  EXPECT_EQ(kindByExtension, kind) << extensionCode;
}

// Arguments of another kind read as absent, blocks shorter than their record as
// zero-filled: each command answers as for a missing argument, never with a crash.
TEST_F(RecordsOverTheWire, ArgumentsOfTheWrongKindReadAsAbsent) {
  useForm(kBig32);
  const Value text("not data");
  const Value zeroRef(Bytes(80));
  const Value noRef(Value::Dictionary{{"0", number(ha::kParamErr)}, {"1", zeroRef}});
  // Text where bytes are expected counts as an empty path in 1117, which gives file not found; the
  // other cases end in kParamErr.
  const ha::test::CommandCase cases[] = {
      {"spec of text", 1114, text, {Value(), ha::kParamErr}},
      {"path of text", 1115, text, {Value(), ha::kParamErr}},
      {"text path of a number", 1116, Value(int32_t(3)), {Value(), ha::kParamErr}},
      {"byte path of text (an empty path)", 1117, text,
       {Value(Value::Dictionary{{"0", number(ha::kFileNotFoundErr)}, {"1", zeroRef}}), ha::kFileNotFoundErr}},
      {"text path of data", 1118, bytes(path("file")), {noRef, ha::kParamErr}},
      {"relative text path", 1118, Value("file"), {noRef, ha::kParamErr}},
      {"name of text", 1119, args({text, zeroRef}), {noRef, ha::kParamErr}},
      {"catalog of a text reference", 1122, args({mask(kCatalogMask), text}), {Value(), ha::kParamErr}},
      {"catalog and name of a short reference", 1123, args({mask(kCatalogMask), Value(Bytes(4))}), {Value(), ha::kParamErr}},
      {"catalog and spec of nothing", 1124, args({mask(kCatalogMask)}), {Value(), ha::kParamErr}},
      {"set catalog of a text record", 1125, args({text, mask(0x400), zeroRef}), {number(ha::kParamErr), ha::kParamErr}},
      {"iterator of text", 1126, text, {Value(), ha::kParamErr}},
      {"close a text token", 1128, text, {number(ha::kParamErr), ha::kParamErr}},
      {"close a short token", 1128, Value(Bytes(3)), {number(ha::kParamErr), ha::kParamErr}},
      {"bulk read of a number token", 1129, args({mask(kCatalogMask), Value(int32_t(1))}), {Value(), ha::kParamErr}},
      {"compare text", 1134, args({text, text}), {number(ha::kParamErr), ha::kParamErr}},
      {"display name of text", 1153, text, {Value(), ha::kParamErr}},
      {"item info of text", 1155, text, {Value(), ha::kParamErr}},
      {"volume of text", 1065, text, {Value(Value::Dictionary{{"0", number(ha::kParamErr)}, {"1", number(0)}}), ha::kParamErr}},
  };
  expectAnswers(cases);
  // A path given as data is no text path: nil, and nothing read.
  EXPECT_EQ(ask(13200, args({mask(kCatalogMask), bytes(path("file"))})).first, Value());
  EXPECT_EQ(ask(132001, args({mask(kCatalogMask), bytes(path("file"))})), std::make_pair(Value(), ha::kParamErr));
}

}  // namespace
