// labels: integration
// The commands that describe items by path, over TCP against the agent binary on a
// loop-mounted ext4 volume: attribute dictionaries of files, folders and links checked
// against lstat, the augmented entries, packages, display names, content equality, and the
// computer's icon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cmath>
#include <filesystem>

#include "base/errors.h"
#include "file_command_calls.h"

namespace {

using ha::Value;

// Finder info (32 bytes) whose Finder flags, big-endian at bytes 8 and 9, are `flags`.
std::string finderInfo(uint16_t flags) {
  std::string info(32, '\0');
  info[8] = char(flags >> 8);
  info[9] = char(flags & 0xff);
  return info;
}

struct ItemsOverTheWire : ha::test::FileCommandsOnExt4 {
  void prepare() override {
    for (const char* folder : {"Tool.app", "Tool.app/Contents", "bundled", "Photos.PhotosLibrary"})
      ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0) << folder;
    ASSERT_EQ(::symlink("Tool.app", path("link-to-app").c_str()), 0);
    std::ofstream(path("Notes.rtf")) << "{\\rtf1}";
    std::ofstream(path("alias")) << "";
    std::ofstream(path("twin")) << "content";
    std::ofstream(path("other")) << "contenT";
    std::ofstream(path("a:b")) << "";
    setAttribute("bundled", "user.com.apple.FinderInfo", finderInfo(0x2000));
    setAttribute("Notes.rtf", "user.com.apple.FinderInfo", finderInfo(0x0010));
    setAttribute("alias", "user.com.apple.FinderInfo", finderInfo(0x8000));
    setAttribute("file", "user.com.apple.ResourceFork", "fork!");
  }
  void setAttribute(const std::string& name, const char* attribute, const std::string& value) {
    ASSERT_EQ(::lsetxattr(path(name).c_str(), attribute, value.data(), value.size(), 0), 0) << name;
  }
  Value attributes(uint32_t code, const std::string& name) {
    auto [value, errCode] = ask(code, args({Value(path(name)), Value::boolean(true)}));
    EXPECT_EQ(errCode, 0) << name;
    EXPECT_TRUE(value.isDictionary()) << name;
    return value;
  }
  static int64_t number(const Value& d, const char* key) {
    const Value* v = d.find(key);
    EXPECT_TRUE(v && v->isInteger()) << key;
    return v ? v->longLongValue() : -1;
  }
  static std::string text(const Value& d, const char* key) {
    const Value* v = d.find(key);
    if (!v) return "absent";
    return v->isInteger() ? std::to_string(v->longLongValue()) : v->describe();
  }
};

// Every item is described itself, a link too: lstat is the oracle of each number.
TEST_F(ItemsOverTheWire, AttributesDescribeFilesFoldersAndLinksThemselves) {
  struct Row {
    const char* name;
    const char* type;
  };
  for (auto [name, type] : {Row{"file", "NSFileTypeRegular"}, Row{"folder", "NSFileTypeDirectory"},
                            Row{"link", "NSFileTypeSymbolicLink"}, Row{"link-to-app", "NSFileTypeSymbolicLink"}}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
    const Value d = attributes(1018, name);
    EXPECT_EQ(*d.find("NSFileType"), Value(type));
    // Property lists keep a number's value, not its C type.
    EXPECT_EQ(number(d, "NSFileSize"), int64_t(st.st_size));
    EXPECT_EQ(number(d, "NSFilePosixPermissions"), int64_t(st.st_mode & 07777));
    EXPECT_EQ(number(d, "NSFileReferenceCount"), int64_t(st.st_nlink));
    EXPECT_EQ(number(d, "NSFileSystemFileNumber"), int64_t(st.st_ino));
    EXPECT_EQ(number(d, "NSFileSystemNumber"), int64_t(major(st.st_dev) << 24 | minor(st.st_dev)));
    EXPECT_EQ(number(d, "NSFileOwnerAccountID"), int64_t(st.st_uid));
    EXPECT_EQ(number(d, "NSFileGroupOwnerAccountID"), int64_t(st.st_gid));
    EXPECT_EQ(*d.find("NSFileOwnerAccountName"), Value("root"));
    const double modified = double(st.st_mtim.tv_sec) - ha::kSecondsFrom1970To2001 + st.st_mtim.tv_nsec / 1e9;
    EXPECT_NEAR(d.find("NSFileModificationDate")->dateValue(), modified, 1e-6);
    EXPECT_TRUE(d.find("NSFileCreationDate")->isDate());
    EXPECT_EQ(*d.find("NSFileExtensionHidden"), Value::boolean(false));
    EXPECT_EQ(number(d, "NSFileHFSTypeCode"), 0);
    EXPECT_EQ(text(d, "NSFileImmutable"), "absent");
    EXPECT_EQ(text(d, "NSFileName"), "absent");  // the plain form adds nothing
  }
  EXPECT_EQ(ask(1018, args({Value(path("missing")), Value::boolean(false)})),
            std::make_pair(Value(), ha::kDarwinENOENT));
}

// What the augmented form adds, by kind of item: "absent" where a key must not be.
TEST_F(ItemsOverTheWire, AugmentedAttributesAddWhatTheBrowserShows) {
  struct Row {
    const char* name;
    const char* type;
    const char* writable;
    const char* resourceSize;
    const char* alias;
    const char* displayName;
  };
  const Row rows[] = {
      {"folder", "\"NSFileTypeDirectory\"", "YES", "absent", "absent", "absent"},
      {"Tool.app", "\"NSFileTypePackage\"", "absent", "0", "absent", "absent"},
      {"bundled", "\"NSFileTypePackage\"", "absent", "0", "absent", "absent"},
      {"file", "\"NSFileTypeRegular\"", "absent", "5", "absent", "absent"},
      {"alias", "\"NSFileTypeRegular\"", "absent", "0", "YES", "absent"},
      {"link-to-app", "\"NSFileTypeSymbolicLink\"", "absent", "0", "YES", "absent"},
      {"Notes.rtf", "\"NSFileTypeRegular\"", "absent", "0", "absent", "\"Notes\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Value d = attributes(10181, row.name);
    EXPECT_EQ(text(d, "NSFileType"), row.type);
    EXPECT_EQ(*d.find("NSFileName"), Value(row.name));
    EXPECT_EQ(text(d, "NSIsWritable"), row.writable);
    EXPECT_EQ(text(d, "NSFileResourceSize"), row.resourceSize);
    EXPECT_EQ(text(d, "NSIsAlias"), row.alias);
    EXPECT_EQ(text(d, "NSDisplayName"), row.displayName);
  }
  EXPECT_EQ(*attributes(1018, "Notes.rtf").find("NSFileExtensionHidden"), Value::boolean(true));
}

// A folder's contents described in one reply: the augmented dictionary of each entry the
// plain listing names, in its order, links described themselves.
TEST_F(ItemsOverTheWire, AugmentedAttributesOfAFoldersContentsFollowItsListing) {
  const std::string top = volume->mountPoint().string();
  auto [names, listed] = ask(1034, Value(top));
  ASSERT_EQ(listed, 0);
  auto [entries, code] = ask(10341, Value(top));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(entries.isArray()) << entries.describe();
  ASSERT_EQ(entries.arrayValue().size(), names.arrayValue().size());
  for (size_t i = 0; i < entries.arrayValue().size(); ++i) {
    const Value& entry = entries.arrayValue()[i];
    const std::string name = names.arrayValue()[i].stringValue();
    SCOPED_TRACE(name);
    EXPECT_EQ(*entry.find("NSFileName"), Value(name));
    EXPECT_EQ(entry, attributes(10181, name));
  }
  EXPECT_EQ(ask(10341, Value(path("missing"))), std::make_pair(Value(), ha::kDarwinENOENT));
  EXPECT_EQ(ask(10341, Value(path("file"))), std::make_pair(Value(), ha::kDarwinENOTDIR));
}

// The display name of each folder on the way to an item, from the root.
TEST_F(ItemsOverTheWire, DisplayComponentsNameEachFolderOnTheWay) {
  Value::Array expected{Value("/")};
  for (const auto& part : volume->mountPoint().relative_path()) expected.emplace_back(part.string());
  expected.emplace_back("Notes");  // its extension is hidden
  EXPECT_EQ(ask(1046, Value(path("Notes.rtf"))), std::make_pair(Value::array(expected), 0));
  expected.back() = Value("a/b");
  EXPECT_EQ(ask(1046, Value(path("a:b"))), std::make_pair(Value::array(expected), 0));
  EXPECT_EQ(ask(1046, Value(path("missing"))), std::make_pair(Value(), ha::kDarwinENOENT));
}

TEST_F(ItemsOverTheWire, PackagesAreFoldersWithAPackageExtensionOrTheBundleBit) {
  struct Row {
    const char* name;
    bool isPackage;
    int32_t code;
  };
  for (auto [name, isPackage, code] :
       {Row{"Tool.app", true, 0}, Row{"Photos.PhotosLibrary", true, 0}, Row{"bundled", true, 0},
        Row{"folder", false, 0}, Row{"Tool.app/Contents", false, 0}, Row{"link-to-app", false, 0},
        Row{"file", false, 0}, Row{"missing.app", false, ha::kDarwinENOENT}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(1109, Value(path(name))), std::make_pair(Value::boolean(isPackage), code));
  }
  EXPECT_EQ(ask(1109, Value()), std::make_pair(Value::boolean(false), ha::kParamErr));
  EXPECT_EQ(ask(1023, Value(path("Tool.app"))),
            std::make_pair(args({Value::boolean(true), Value::boolean(true), Value::boolean(false),
                                 Value::boolean(true)}),
                           0));
}

TEST_F(ItemsOverTheWire, DisplayNamesAndContentEquality) {
  EXPECT_EQ(ask(1028, Value(path("Notes.rtf"))), std::make_pair(Value("Notes"), 0));
  EXPECT_EQ(ask(1028, Value(path("a:b"))), std::make_pair(Value("a/b"), 0));
  EXPECT_EQ(ask(1028, Value(path("missing"))), std::make_pair(Value(path("missing")), 0));

  struct Row {
    const char* a;
    const char* b;
    bool equal;
    int32_t code;
  };
  for (auto [a, b, equal, code] : {Row{"file", "twin", true, 0}, Row{"file", "other", false, 0},
                                   Row{"link", "file", false, 0}, Row{"file", "missing", false, ha::kDarwinENOENT}}) {
    SCOPED_TRACE(std::string(a) + " " + b);
    EXPECT_EQ(ask(1029, args({Value(path(a)), Value(path(b))})), std::make_pair(Value::boolean(equal), code));
  }
  // Two trees alike in every entry, then one file's data changed.
  std::filesystem::copy(path("Tool.app"), path("Copy.app"), std::filesystem::copy_options::recursive);
  std::ofstream(path("Tool.app/Contents/Info.plist")) << "<plist/>";
  std::ofstream(path("Copy.app/Contents/Info.plist")) << "<plist/>";
  EXPECT_EQ(ask(1029, args({Value(path("Tool.app")), Value(path("Copy.app"))})),
            std::make_pair(Value::boolean(true), 0));
  std::ofstream(path("Copy.app/Contents/Info.plist")) << "<plist?>";
  EXPECT_EQ(ask(1029, args({Value(path("Tool.app")), Value(path("Copy.app"))})),
            std::make_pair(Value::boolean(false), 0));
}

// The agent's current folder is one for the whole process: relative paths of every session
// resolve against it.
TEST_F(ItemsOverTheWire, TheCurrentFolderChangesForRelativePaths) {
  EXPECT_EQ(ask(1017, Value(path("folder"))), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(ask(1016, Value()), std::make_pair(Value(path("folder")), 0));
  EXPECT_EQ(ask(1017, Value(path("file"))), std::make_pair(Value::boolean(false), ha::kDarwinENOTDIR));
  EXPECT_EQ(ask(1017, Value(volume->mountPoint().string())), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(ask(1028, Value("Notes.rtf")), std::make_pair(Value("Notes"), 0));
  // Back out of the volume, so that it can be unmounted.
  EXPECT_EQ(ask(1017, Value("/")), std::make_pair(Value::boolean(true), 0));
}

// The computer's picture is the file the monitor leaves in its drop folder; the agent
// draws no icons of items or types.
TEST_F(ItemsOverTheWire, IconsComeOnlyForTheComputer) {
  EXPECT_EQ(ask(11101, Value()), std::make_pair(Value(), ha::kDarwinENOENT));
  const std::string picture("MM\0*picture", 11);
  std::ofstream(agent.root.supportFolder() + "/.computerIcon") << "not the monitor's";
  EXPECT_EQ(ask(11101, Value()), std::make_pair(Value(), ha::kDarwinENOENT)) << "only the monitor's drop folder counts";
  std::ofstream(agent.root.supportFolder() + "/monitor/.computerIcon") << picture;
  EXPECT_EQ(ask(11101, Value()), std::make_pair(Value(ha::Bytes(picture.begin(), picture.end())), 0));
  EXPECT_EQ(ask(1110, Value(path("file"))), std::make_pair(Value(), 0));
  EXPECT_EQ(ask(1111, Value("txt")), std::make_pair(Value(), 0));
}

}  // namespace
