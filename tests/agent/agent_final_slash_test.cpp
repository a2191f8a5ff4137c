// labels: integration slow
// A path ending in "/" or "/." names the item itself, a link included, in every operation
// that changes an item, as it does for the removal: over TCP against the agent binary on a
// loop-mounted ext4 volume, the changers of the catalog record, mode, owner, flags, times
// and attributes given "L/" or "L/." (L a link to a folder of root's) leave the folder and
// what it holds as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/classic_dates.h"
#include "file_command_calls.h"
#include "frontend/records/client_form.h"
#include "item_reads.h"

namespace {

using ha::NumType;
using ha::Value;

struct FinalSlash : ha::test::FileCommandsOnExt4 {
  // target/ (0750) holding f (0644); L, a link to it.
  void prepare() override {
    ASSERT_EQ(::mkdir(path("target").c_str(), 0750), 0);
    std::ofstream(path("target/f")) << "root's";
    ASSERT_EQ(::chmod(path("target/f").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("target", path("L").c_str()), 0);
  }
  // A catalog record in the session's form giving mode 0777 and a modification date.
  static Value permissiveRecord() {
    ha::FSCatalogInfo info{};
    info.permissions.mode = 0777;
    info.contentModDate = GU_UTCDateTimeFromUnixTime(1700000000, 0);
    return Value(ha::catalogInfoToClient(info, ha::ClientForm::fromSettings(0, false, false)));
  }
};

TEST_F(FinalSlash, ChangersGivenTheLinkWithAFinalSlashNeverReachItsTarget) {
  const Value mode0777(int32_t(0777)), nobody(int32_t(65534));
  for (const std::string form : {"L/", "L/.", "L//", "L/./"}) {
    const Value at(path(form));
    const ha::test::CommandCase changers[] = {
        {"catalog record (13201)", 13201,
         args({permissiveRecord(), Value::integer(0x400 | 0x40, NumType::Int), at}), {}},
        {"attributes (1019)", 1019,
         args({Value::dictionary({{"NSFilePosixPermissions", mode0777},
                                  {"NSFileOwnerAccountID", nobody},
                                  {"NSFileModificationDate", Value::date(600000000.0)}}),
               at}),
         {}},
        {"mode (1161)", 1161, args({at, mode0777}), {}},
        {"owner (11581)", 11581, args({at, nobody, nobody}), {}},
        {"flags (11621)", 11621, args({at, Value(int32_t(0x8000 | 0x1))}), {}},
        {"attribute (10841)", 10841, args({Value("com.example.note"), at, bytes("noted")}), {}},
    };
    for (const auto& c : changers) {
      SCOPED_TRACE(std::string(c.what) + " on \"" + form + "\"");
      const auto before = ha::test::treeState(path("target"));
      ask(c.code, c.arguments);  // what it answers for the link itself does not matter here
      EXPECT_EQ(ha::test::treeState(path("target")), before);
      EXPECT_EQ(ha::test::lstatOf(path("L")).st_mode & S_IFMT, S_IFLNK);
    }
  }
}

}  // namespace
