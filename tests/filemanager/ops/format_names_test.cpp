// labels: unit
// Format names by type and subtype: the built-in table, the fall-backs by type name, the
// cache (a second lookup never asks the table again, and keys that would read alike as text
// stay apart); the icon cache's lookups; the attribute-dictionary accessors.
#include <gtest/gtest.h>

#include "filemanager/ops/attribute_accessors.h"
#include "filemanager/ops/file_icon_cache.h"
#include "filemanager/ops/format_names.h"

namespace {

using namespace ha::ops;
using ha::Value;

TEST(FormatNames, TableAndFallBacksNameEachType) {
  FormatNames names;
  const struct {
    const char* type;
    int16_t subtype;
    const char* name;
  } cases[] = {
      {"hfs", 1, "Mac OS Extended (Journaled)"},
      {"hfs", 128, "Mac OS Standard"},
      {"hfs", 7, "Mac OS Standard"},  // no such subtype: the last personality
      {"msdos", 2, "MS-DOS (FAT32)"},
      {"vfat", 0, "MS-DOS (FAT12)"},
      {"ext4", 0, "Linux Extended 4 (Journaled)"},
      {"MSDOS", 1, "MS-DOS File System"},  // no entry of that spelling: the fall-back, any case
      {"afpfs", 0, "AppleShare"},
      {"FTP", 0, "FTP"},
      {"webdav", 0, "WebDAV"},
      {"smbfs", 0, "Windows Sharing (SMB/CIFS)"},
      {"zfs", 0, "Unknown (zfs)"},
      {"", -1, "Unknown ()"},
  };
  // One object serves all rows, so names cached by earlier rows must not leak into later ones: the
  // three hfs rows differ only in their subtype.
  for (const auto& c : cases) EXPECT_EQ(names.nameFor(c.type, c.subtype, true), c.name) << c.type << c.subtype;
  // Without a type there is no name at all, whereas an empty type above still gets the unknown
  // form.
  EXPECT_EQ(names.nameFor(std::nullopt, 0, false), std::nullopt);
}

TEST(FormatNames, ASecondLookupComesFromTheCacheUnderItsOwnKey) {
  int asked = 0;
  // The table hands out spans, which don't own their elements, so these arrays are static and
  // outlive each call.
  static constexpr FormatPersonality kTwo[] = {{0, "zero"}, {1, "one"}};
  static constexpr FormatPersonality kOther[] = {{0, "other"}};
  FormatNames names(
      [&](std::string_view type) -> std::optional<std::span<const FormatPersonality>> {
        // Counts each question to the table, which is how the checks below tell a cached answer
        // from a fresh one.
        ++asked;
        if (type == "two") return kTwo;
        if (type == "two1") return kOther;
        return std::nullopt;
      },
      "Unbekannt");
  EXPECT_EQ(names.nameFor("two", 1, true), "one");
  EXPECT_EQ(names.nameFor("two", 1, true), "one");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(names.nameFor("two", 1, false), "one");
  EXPECT_EQ(asked, 2) << "localized and plain names are cached apart";
  // As text, ("two", 10) and ("two1", 0) would both be keyed "1two10".
  EXPECT_EQ(names.nameFor("two", 10, true), "one");
  // The previous call cached "one" for ("two", 10), because subtype 10 is not listed and the last
  // entry is used. A key joined as text would return that here in place of "other".
  EXPECT_EQ(names.nameFor("two1", 0, true), "other");
  // Fall-back names are cached too.
  EXPECT_EQ(names.nameFor("zfs", 0, true), "Unbekannt (zfs)");
  // Comparing with a snapshot keeps this check independent of how many lookups came before.
  const int before = asked;
  EXPECT_EQ(names.nameFor("zfs", 0, true), "Unbekannt (zfs)");
  EXPECT_EQ(asked, before);
}

TEST(FormatNames, TheSharedLockIsRecursive) {
  FSFormatNameThreadLock();
  // This thread already holds the lock, so with a plain mutex the call would hang instead of
  // failing.
  EXPECT_EQ(FSCopyFormatNameForFSType("hfs", 0, true), "Mac OS Extended");  // locks again inside
  FSFormatNameThreadUnLock();
}

TEST(FileIconCache, LookupsByTypeAndExtensionAreCachedOnlyWhenAnImageCame) {
  const Icon unknown{{32, "unknown.png"}};
  const Icon folder{{32, "folder.png"}};
  const Icon text{{16, "text.png"}};
  FileIconCache cache(unknown, "folder");
  std::vector<std::string> asked;
  cache.setLookup([&](const std::string& key) -> std::optional<Icon> {
    // Records each key in order, so the final list shows which calls reached the lookup and which
    // the cache answered.
    asked.push_back(key);
    if (key == "'fldr'") return folder;
    if (key == "txt") return text;
    return std::nullopt;
  });
  constexpr uint32_t kFold = 0x666F6C64, kText = 0x54455854;
  // The type is asked for as 'fldr', not under its own code, and the extension is not asked for.
  // The repeated call adds no key.
  EXPECT_EQ(cache.fileIconImageWithExtension("folder", kFold, 0), folder);
  EXPECT_EQ(cache.fileIconImageWithExtension("folder", kFold, 0), folder);
  // This and the next two calls have neither a usable type nor an extension. They get the unknown
  // icon without a lookup, so no key of theirs appears in the list.
  EXPECT_EQ(cache.fileIconImageWithExtension(std::nullopt, 0x3F3F3F3F, 0), unknown);
  EXPECT_EQ(cache.fileIconImageWithExtension("", 0x20202020, 0), unknown);
  EXPECT_EQ(cache.fileIconImageWithExtension(std::nullopt, 0, 0), unknown);
  // The extension is asked first, and since it brings an image the type is never asked. The next
  // call, with type 0, finds that image cached.
  EXPECT_EQ(cache.fileIconImageWithExtension("txt", kText, 0), text);
  EXPECT_EQ(cache.fileIconImageWithExtension("txt", 0, 0), text);
  // No image came for 'TEXT', so the unknown icon is returned but not stored, and the same call
  // asks again. That is why the key appears twice below.
  EXPECT_EQ(cache.fileIconImageWithExtension(std::nullopt, kText, 0), unknown);
  EXPECT_EQ(cache.fileIconImageWithExtension(std::nullopt, kText, 0), unknown);
  EXPECT_EQ(asked, (std::vector<std::string>{"'fldr'", "txt", "'TEXT'", "'TEXT'"}));
  cache.flush();
  EXPECT_EQ(cache.fileIconImageWithExtension("txt", 0, 0), text);
  // Four keys before the flush and one after it: "txt" had been cached and had to be asked again.
  EXPECT_EQ(asked.size(), 5u);
}

TEST(AttributeAccessors, EachKeyAnswersWithItsDefaultWhenAbsent) {
  const Value empty = Value::dictionary();
  EXPECT_EQ(fileName(empty), std::nullopt);
  EXPECT_FALSE(fileIsInvisible(empty));
  EXPECT_EQ(fileResourceSize(empty), 0);
  EXPECT_EQ(fileSystemFreeSize(empty), 0u);
  EXPECT_FALSE(fileSystemIsLocal(empty));
  // Absent tags come back as a null value, not as an empty list.
  EXPECT_TRUE(fileTags(empty).isNull());

  const Value hidden(Value::Dictionary{{"NSFileName", Value(".hidden")}});
  // With no flag present, the leading dot of the name makes the item invisible. The display name
  // falls back to the file name.
  EXPECT_TRUE(fileIsInvisible(hidden));
  EXPECT_EQ(fileDisplayName(hidden), ".hidden");
  const Value shown(Value::Dictionary{{"NSFileName", Value(".hidden")}, {"NSIsInvisible", Value::boolean(false)}});
  EXPECT_FALSE(fileIsInvisible(shown)) << "the flag decides before the name";

  // The display name differs from the file name, so the check below shows which of the two is
  // preferred.
  const Value item(Value::Dictionary{{"NSFileType", Value("NSFileTypePackage")},
                                     {"NSDisplayName", Value("Shown")},
                                     {"NSFileName", Value("Shown.app")},
                                     {"NSIsAlias", Value::boolean(true)},
                                     {"NSFileResourceSize", Value(int64_t(286))},
                                     {"NSFileSystemSize", Value(uint64_t(1) << 63)},
                                     {"NSURLVolumeSupportsCaseSensitiveNamesKey", Value::boolean(true)},
                                     {"NSURLVolumeUUIDStringKey", Value("6F1C")}});
  EXPECT_TRUE(fileIsPackage(item));
  // A package is a type of its own here and does not also count as a directory.
  EXPECT_FALSE(fileIsDirectory(item));
  EXPECT_EQ(fileDisplayName(item), "Shown");
  EXPECT_TRUE(fileIsAlias(item));
  EXPECT_EQ(fileResourceSize(item), 286);
  // 2^63 is one more than a signed 64-bit number can hold, so a signed reading would turn
  // negative.
  EXPECT_EQ(fileSystemTotalSize(item), uint64_t(1) << 63);
  EXPECT_TRUE(fileSystemCaseSensitive(item));
  EXPECT_EQ(fileSystemUUID(item), "6F1C");

  const Value blank = blankDocumentAttributes();
  EXPECT_EQ(blank.find("NSFilePosixPermissions")->longLongValue(), 0777);
  // 1946-02-14 08:34:56 UTC.
  EXPECT_DOUBLE_EQ(blank.find("NSFileCreationDate")->dateValue(), -1731857104.0);
}

}  // namespace
