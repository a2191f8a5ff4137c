// labels: integration
// Items made with a catalog record (in a folder named by reference or by path), deleted by
// reference, and pinned as temporary files, over TCP against the agent binary on a
// loop-mounted ext4 volume. The oracles are lstat and the references the test makes itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/classic_dates.h"
#include "base/errors.h"
#include "file_command_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "frontend/records/client_form.h"
#include "ordinary_user_agent.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;
namespace fs = std::filesystem;

constexpr uint32_t kPermissionsBit = 0x400, kContentModBit = 0x40, kAttrModBit = 0x80;
constexpr int64_t kModified = 1700000000;  // seconds since 1970

struct ItemLifecycleOverTheWire : ha::test::FileCommandsOnExt4 {
  Value reference(const std::string& name) {
    auto ref = ha::macfs::LinuxStore().referenceForPath(path(name));
    return ref ? Value(Bytes(ref->bytes.begin(), ref->bytes.end())) : Value();
  }
  static std::string pathOf(const Value& reference) {
    ha::macfs::ItemRef ref;
    if (!reference.isData() || reference.dataValue().size() != ref.bytes.size()) return "(no reference)";
    std::copy(reference.dataValue().begin(), reference.dataValue().end(), ref.bytes.begin());
    auto found = ha::macfs::LinuxStore().pathForReference(ref);
    return found ? *found : "(no item)";
  }
  // A catalog name as the client sends it: big-endian UTF-16.
  static Value catalogName(std::u16string_view text) {
    Bytes b(512);
    b[1] = uint8_t(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      b[2 + 2 * i] = uint8_t(text[i] >> 8);
      b[2 + 2 * i + 1] = uint8_t(text[i]);
    }
    return Value(b);
  }
  // A record in the session's form (big-endian, 32-bit: nothing was set) with this mode and
  // modification date.
  static Value record(uint16_t mode) {
    ha::FSCatalogInfo info{};
    info.permissions.mode = mode;
    info.contentModDate = GU_UTCDateTimeFromUnixTime(kModified, 0);
    return Value(ha::catalogInfoToClient(info, ha::ClientForm::fromSettings(0, false, false)));
  }
  static Value bits(uint32_t b) { return Value::integer(int32_t(b), NumType::Int); }
  // The arguments of a creation; a null record is left out, as the client leaves it out.
  static Value creation(Value name, Value folder, Value record, uint32_t bitmap) {
    Value::Dictionary d{{"0", std::move(name)}, {"1", std::move(folder)}, {"3", bits(bitmap)}};
    if (!record.isNull()) d["2"] = std::move(record);
    return Value::dictionary(d);
  }
  // A number answer (-999 for none) and the reply's code.
  std::pair<int64_t, int32_t> status(uint32_t code, Value arguments) {
    auto [value, err] = ask(code, std::move(arguments));
    return {value.isNull() ? -999 : value.longLongValue(), err};
  }
  static struct stat lstatOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
};

const Value kNoReference = Value(Bytes(80));

TEST_F(ItemLifecycleOverTheWire, CreationByReferenceWritesTheRecordAndAnswersTheNewReference) {
  const Value folder = reference("folder");
  auto [made, code] = ask(
      1135, creation(catalogName(u"new.txt"), folder, record(0600), kPermissionsBit | kContentModBit | kAttrModBit));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(made.find("0")->intValue(), 0);
  EXPECT_EQ(pathOf(*made.find("1")), path("folder/new.txt"));
  const struct stat st = lstatOf(path("folder/new.txt"));
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  EXPECT_EQ(st.st_mtim.tv_sec, kModified);

  struct Case {
    const char* what;
    uint32_t code;
    Value name, parent, record;
    uint32_t bitmap;
    int32_t answer;
    const char* made;  // what the reference names, when one comes back
    mode_t mode;
  };
  const Case cases[] = {
      {"an existing name", 1135, catalogName(u"new.txt"), folder, record(0644), kPermissionsBit, ha::kDuplicateNameErr,
       nullptr, 0},
      {"a folder without a record", 1136, catalogName(u"sub"), folder, Value(), 0, 0, "folder/sub", S_IFDIR | 0755},
      {"a \"/\" in the name", 1135, catalogName(u"a/b"), folder, Value(), 0, 0, "folder/a:b", S_IFREG | 0644},
      {"a null parent", 1136, catalogName(u"x"), kNoReference, Value(), 0, ha::kParamErr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [answer, replyCode] = ask(c.code, creation(c.name, c.parent, c.record, c.bitmap));
    EXPECT_EQ(replyCode, c.answer);
    EXPECT_EQ(answer.find("0")->intValue(), c.answer);
    if (!c.made) {
      EXPECT_EQ(*answer.find("1"), kNoReference);
      continue;
    }
    EXPECT_EQ(pathOf(*answer.find("1")), path(c.made));
    EXPECT_EQ(lstatOf(path(c.made)).st_mode, c.mode);
  }
  EXPECT_EQ(lstatOf(path("folder/new.txt")).st_mode, S_IFREG | 0600);  // the existing name kept its mode
}

TEST_F(ItemLifecycleOverTheWire, CreationByPathTakesTheRecordAfterwards) {
  const Value folder(path("folder"));
  EXPECT_EQ(status(13210, creation(Value("p.txt"), folder, record(0640), kPermissionsBit | kContentModBit)),
            std::make_pair(int64_t(0), 0));
  EXPECT_EQ(status(13210, creation(Value("p.txt"), folder, Value(), 0)),
            std::make_pair(int64_t(ha::kDuplicateNameErr), ha::kDuplicateNameErr));
  EXPECT_EQ(status(13209, creation(Value("q"), folder, Value(), 0)), std::make_pair(int64_t(0), 0));
  EXPECT_EQ(status(13209, creation(Value("r"), Value(path("missing")), Value(), 0)),
            std::make_pair(int64_t(ha::kFileNotFoundErr), ha::kFileNotFoundErr));
  const struct stat file = lstatOf(path("folder/p.txt"));
  EXPECT_EQ(file.st_mode, S_IFREG | 0640);
  EXPECT_EQ(file.st_mtim.tv_sec, kModified);
  EXPECT_EQ(lstatOf(path("folder/q")).st_mode, S_IFDIR | 0755);
}

// The reference names the item wherever it went; a folder goes with what it holds.
TEST_F(ItemLifecycleOverTheWire, DeletionByReferenceRemovesTheItemItNames) {
  ASSERT_EQ(::mkdir(path("folder/inner").c_str(), 0), 0);
  std::ofstream(path("folder/inner/data")) << "data";
  const Value folder = reference("folder");
  ASSERT_EQ(::rename(path("folder").c_str(), path("moved").c_str()), 0);
  EXPECT_EQ(status(1149, folder), std::make_pair(int64_t(0), 0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("moved"))));
  EXPECT_EQ(status(1149, folder), std::make_pair(int64_t(ha::kFileNotFoundErr), ha::kFileNotFoundErr));
  EXPECT_EQ(status(1149, kNoReference), std::make_pair(int64_t(ha::kParamErr), ha::kParamErr));

  // The threaded form: a quick success answers the negated ID, whose record is gone.
  auto [done, code] = ask(11491, reference("file"));
  ASSERT_TRUE(done.isNumber()) << done.describe();
  EXPECT_LT(done.longLongValue(), 0);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("file"))));
  EXPECT_EQ(ask(1000, done).first.intValue(), 10102);  // disposed of: unknown
  EXPECT_EQ(ask(11491, kNoReference), std::make_pair(Value(), ha::kParamErr));
}

// Pinned items go with delete-all, once each; a removed one is no longer pinned, and a
// cleared list deletes nothing.
TEST_F(ItemLifecycleOverTheWire, PinnedFilesGoWithDeleteAllOnce) {
  for (const char* name : {"p1", "p2", "p3", "p4"}) std::ofstream(path(name)) << name;
  for (const char* name : {"p1", "p2", "p1", "p3"}) EXPECT_EQ(ask(1181, Value(path(name))).second, 0);
  EXPECT_EQ(ask(1033, Value(path("p3"))), std::make_pair(Value::boolean(true), 0));
  std::ofstream(path("p3")) << "made again";
  EXPECT_EQ(ask(1183, Value()), std::make_pair(Value(), 0));
  EXPECT_FALSE(fs::exists(path("p1")));
  EXPECT_FALSE(fs::exists(path("p2")));
  EXPECT_TRUE(fs::exists(path("p3")));

  ask(1181, Value(path("p4")));
  ask(1184, Value());
  ask(1183, Value());
  EXPECT_TRUE(fs::exists(path("p4")));
}

// As an ordinary user, creation by path is the kernel's to allow: in the user's own folder
// the item is made with its record, elsewhere it is refused and nothing is made.
struct ItemLifecycleAsOrdinaryUser : ItemLifecycleOverTheWire {
  void prepare() override {
    ASSERT_EQ(::mkdir(path("mine").c_str(), 0755), 0);
    ha::test::giveTreeTo(path("mine"), ha::test::kOrdinaryUser);
    ASSERT_EQ(::chmod(volume->mountPoint().parent_path().c_str(), 0755), 0);
    ha::test::runAsOrdinaryUser(agent);
  }
};

TEST_F(ItemLifecycleAsOrdinaryUser, CreatesOnlyWhereTheUserMayWrite) {
  EXPECT_EQ(status(13210, creation(Value("new"), Value(path("mine")), record(0600), kPermissionsBit | kContentModBit)),
            std::make_pair(int64_t(0), 0));
  const struct stat st = lstatOf(path("mine/new"));
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  EXPECT_EQ(st.st_uid, ha::test::kOrdinaryUser);
  EXPECT_EQ(st.st_mtim.tv_sec, kModified);
  for (uint32_t code : {13209u, 13210u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(status(code, creation(Value("new"), Value(path("folder")), Value(), 0)),
              std::make_pair(int64_t(ha::kAccessDeniedErr), ha::kAccessDeniedErr));
  }
  EXPECT_FALSE(fs::exists(path("folder/new")));
}

}  // namespace
