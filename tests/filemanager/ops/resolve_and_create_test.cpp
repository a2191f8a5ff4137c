// labels: unit
// A folder path resolved and made where nothing is, over an in-memory store: the folder's
// mode, its owners from the manager's defaults, and what a failed creation leaves.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/item_creation.h"

using namespace ha;
using macfs::ItemKind;
using ops::LastError;

namespace {

struct ResolveAndCreate : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  void SetUp() override { store.add("/", ItemKind::Directory).add("/srv", ItemKind::Directory).addLink("/l", "/srv"); }
  void defaults(uint32_t user, uint32_t group) {
    fm->updateSettings([&](VLFileManager::Settings& s) {
      s.defaultUserID = user;
      s.defaultGroupID = group;
    });
  }
};

TEST_F(ResolveAndCreate, AMissingFolderIsMadeThroughTheLinksWithTheDefaultOwners) {
  struct Row {
    uint32_t user, group;
    std::vector<std::string> owners;  // the owner change made, if any
  };
  // The folder is made by the ordinary folder creation, whose default-owner rules apply:
  // a default group alone is given to the new folder too.
  for (const auto& row : {Row{0, 0, {}}, Row{0, 20, {"lchown /srv/new 4294967295 20"}},
                          Row{501, 0, {"lchown /srv/new 501 4294967295"}},
                          Row{501, 20, {"lchown /srv/new 501 20"}}}) {
    SCOPED_TRACE(std::to_string(row.user) + ":" + std::to_string(row.group));
    store = test::MemoryStore();
    SetUp();
    defaults(row.user, row.group);
    auto outcome = ops::resolveSymlinksInNSPathAndCreateFolder(*fm, store, "/l/new");
    EXPECT_EQ(outcome.value, std::optional<std::string>("/srv/new"));
    EXPECT_EQ(outcome.leaves, LastError::code(0));
    ASSERT_TRUE(store.contains("/srv/new"));
    EXPECT_EQ(store.permissions("/srv/new"), 0775u);
    EXPECT_EQ(store.calls, row.owners);
  }
}

TEST_F(ResolveAndCreate, AnExistingItemIsLeftAsItIs) {
  defaults(501, 20);
  store.add("/srv/file", ItemKind::File);
  auto outcome = ops::resolveSymlinksInNSPathAndCreateFolder(*fm, store, "/srv/file");
  EXPECT_EQ(outcome.value, std::optional<std::string>("/srv/file"));
  EXPECT_TRUE(store.calls.empty());
}

}  // namespace
