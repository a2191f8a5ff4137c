// labels: unit
#include "filemanager/core/users_groups.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "filemanager/core/file_manager.h"
#include "filemanager/core/process_confinement.h"
#include "net/directory_services.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

// Two nodes whose records the passwd format could not express.
class FakeSource : public DirectorySource {
 public:
  std::vector<std::string> nodeNames() override { return {"/A", "/B"}; }
  // The local node is accepted here although nodeNames() doesn't list it, so a caller that asks
  // for it by name finds it.
  bool hasNode(std::string_view n) override { return n == "/A" || n == "/B" || n == kDSLocalNode; }
  // The third argument is ignored: a request narrowed to one record still gets the node's whole
  // list.
  std::vector<DirectoryRecord> records(std::string_view node, std::string_view type,
                                       std::optional<std::string_view>) override {
    if (type != kDSRecTypeUsers) return {};
    // Three cases in one node: alice has no UUID and needs a synthetic one, "nouid" has no user ID
    // at all, and daemon brings its own UUID.
    if (node == "/A")
      return {{{"dsAttrTypeStandard:RecordName", {"alice"}}, {"dsAttrTypeStandard:UniqueID", {"501"}}},
              {{"dsAttrTypeStandard:RecordName", {"nouid"}}},
              {{"dsAttrTypeStandard:RecordName", {"daemon"}},
               {"dsAttrTypeStandard:UniqueID", {"1"}},
               {"dsAttrTypeStandard:GeneratedUID", {"11111111-2222-3333-4444-555555555555"}}}};
    // This node gives its values under native attribute names. Its alice repeats the one in /A,
    // while alias shares user ID 501 under another name and UUID.
    if (node == "/B")
      return {{{"dsAttrTypeStandard:RecordName", {"alice"}}, {"dsAttrTypeNative:uidNumber", {"501"}}},
              {{"dsAttrTypeStandard:RecordName", {"alias"}},
               {"dsAttrTypeStandard:UniqueID", {"501"}},
               {"dsAttrTypeNative:apple-generateduid", {"AAAAAAAA-0000-0000-0000-000000000001"}}}};
    return {};
  }
};

Value user(int uid, const char* uuid, const char* name) {
  Value v = Value::dictionary();
  v.set("uid", Value(uid));
  v.set("uuid", Value(uuid));
  v.set("uname", Value(name));
  return v;
}

TEST(LocalAccounts, MergedOverNodesWithSyntheticUUIDs) {
  VLNDirectoryServices ds(std::make_shared<FakeSource>());
  Value::Array users = collectAccounts(ds, {"/A", "/B"}, true, 0);
  // Five records shrink to three. "nouid" is dropped for lack of an ID, and the second alice
  // because her ID, name and synthetic UUID equal the first's. alias stays although its ID is 501
  // too, so the ID alone doesn't make a duplicate. Nodes are merged in the order given.
  Value::Array expected{user(501, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5", "alice"),
                        user(1, "11111111-2222-3333-4444-555555555555", "daemon"),
                        user(501, "AAAAAAAA-0000-0000-0000-000000000001", "alias")};
  EXPECT_EQ(users, expected);
  Value::Array regular = collectAccounts(ds, {"/A"}, true, 1);
  // Mode 1 leaves out daemon with its user ID 1 and keeps alice with 501; mode 2 leaves nothing of
  // the same node.
  EXPECT_EQ(regular, (Value::Array{expected[0]}));
  EXPECT_TRUE(collectAccounts(ds, {"/A"}, true, 2).empty());
}

TEST(LocalAccounts, SyntheticUUIDs) {
  // The last eight digits are the ID in hexadecimal: 501 is 0x1F5 and 20 is 0x14. Different
  // leading digits keep a user and a group with the same number apart.
  EXPECT_EQ(syntheticUserUUID(501), "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5");
  EXPECT_EQ(syntheticGroupUUID(20), "AAAABBBB-CCCC-DDDD-EEEE-FFFF00000014");
}

TEST(LocalAccounts, SharedListsFromTheSystemFilesAndKeptUntilRefreshed) {
  test::TempDir root;
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/passwd") << "root:x:0:0::/root:/bin/sh\nalice:x:501:20::/home/a:/bin/sh\n";
  std::ofstream(root / "etc/group") << "wheel:x:0:\nstaff:x:20:alice\n";
  // The paths are read again only on reload(), so the variable has to be set first, and both come
  // before the lists are built.
  setenv("HALVOAGENT_SYSROOT", root.path().c_str(), 1);
  SystemPaths::reload();

  AccountLists& lists = VLFileManager::localAccounts();
  Value users = lists.refreshUsers(1);
  // Mode 1 drops root with ID 0. The later refresh with mode 0 rebuilds the list from the same
  // file and finds both accounts.
  ASSERT_EQ(users.count(), 1u);
  EXPECT_EQ(users.arrayValue()[0].find("uname")->stringValue(), "alice");
  // A kept list is returned whatever the mode.
  EXPECT_EQ(lists.users(0), users);
  EXPECT_EQ(lists.refreshUsers(0).count(), 2u);
  Value built = lists.refreshGroups();
  ASSERT_EQ(built.count(), 2u);
  EXPECT_EQ(built.arrayValue()[1].find("group")->stringValue(), "staff");
  EXPECT_EQ(built.arrayValue()[1].find("gid")->intValue(), 20);

  // The variable and the paths belong to the whole process. Both are put back so that later tests
  // don't look inside the temporary folder, which is gone after this one.
  unsetenv("HALVOAGENT_SYSROOT");
  SystemPaths::reload();
}

TEST(HostFacts, NamesAndPaths) {
  EXPECT_FALSE(VLFileManager::hostName().empty());
  EXPECT_EQ(VLFileManager::isRunningWithRootPrivileges(), geteuid() == 0);
  auto fm = VLFileManager::create();
  fm->updateSettings([](VLFileManager::Settings& s) { s.defaultUserPath = "/srv/share"; });
  EXPECT_EQ(fm->defaultUserPath(), "/srv/share");
  // An empty setting counts as unset, so the getter falls back to a folder named Documents or,
  // failing that, to the root folder.
  fm->updateSettings([](VLFileManager::Settings& s) { s.defaultUserPath = ""; });
  std::string fallback = fm->defaultUserPath();
  EXPECT_TRUE(fallback == "/" || fallback.ends_with("/Documents")) << fallback;
}

// What a forked child answers after `confine` ran in it.
bool fullDiskAccessAfter(void (*confine)()) {
  // Dropped capabilities and a new user namespace can't be taken back by the process, so each
  // confinement is tried in a child and the test process keeps its rights.
  const pid_t child = fork();
  if (child == 0) {
    confine();
    // _exit ends the child without running the test framework's exit handlers or flushing output
    // buffers copied from the parent.
    _exit(VLFileManager::hasFullDiskAccess() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that was killed by a signal, or that exits with anything but 0, counts as having no
  // access.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostFacts, FullDiskAccessNeedsTheReadCapabilitiesTheFirstUserNamespaceAndNoProfile) {
  if (geteuid() != 0) {
    EXPECT_FALSE(VLFileManager::hasFullDiskAccess());  // an ordinary user never reads everything
    GTEST_SKIP() << "the rest needs root";
  }
  // The empty confinement is the baseline: it shows that plain root has access and that the fork
  // itself takes nothing away, so the refusals below come from what is confined.
  EXPECT_TRUE(fullDiskAccessAfter([] {}));
  // Root of a new user namespace has every capability there, and reads only mapped owners' files.
  EXPECT_FALSE(fullDiskAccessAfter([] {
    if (unshare(CLONE_NEWUSER) != 0) _exit(2);
  }));
  // Without the capability to read any folder (as a unit's bounding set leaves it).
  EXPECT_FALSE(fullDiskAccessAfter([] {
    // Leaving the bounding set doesn't touch what the process already holds, so the capability is
    // also cleared from the effective set below.
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The current sets are read first so that only one bit changes. Version 3 of the interface
    // spreads the capabilities over two 32-bit elements, and this one, number 2, lies in the first
    // as mask 0x4.
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
  }));
}

TEST(HostFacts, AppArmorLabels) {
  // The whole label is compared, with an optional newline at the end. The last case begins with
  // "unconfined" and still counts as confined, so testing the prefix would be wrong. A profile in
  // complain mode counts as confined too, and an empty label as unconfined.
  const std::pair<const char*, bool> cases[] = {
      {"unconfined\n", true},
      {"unconfined", true},
      {"", true},
      {"/usr/lib/halvoagent/HalvoAgentRemote (enforce)\n", false},
      {"halvoagent (complain)\n", false},
      {"unconfined_u:unconfined_r:unconfined_t:s0", false},
  };
  for (const auto& [label, unconfined] : cases) EXPECT_EQ(appArmorLabelIsUnconfined(label), unconfined) << label;
}

}  // namespace
