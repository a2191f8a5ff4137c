// labels: unit parser
#include "agent/public_tunables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/plist.h"
#include "platform/bundle.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"

using ha::PublicTunables;
using ha::Value;

namespace {

// Checks the tunables that administrators can edit: how a dictionary becomes a PublicTunables with
// defaults and limits, and how the agent's shipped resource is merged into the public file. The
// merge tests write both property lists, set their modification times and then call
// mergePublicTunables or initPublicPlist. The order of the times matters, because the resource is
// merged only when it is newer than the public file, and the user's values win. The results are
// checked both in the returned tunables and in the file left on disk.
void writePlist(const std::string& path, Value::Dictionary d) {
  ASSERT_TRUE(ha::writePropertyListFile(path, Value(std::move(d)), ha::PlistFormat::XML));
}

// A file that is missing, unreadable or not a dictionary gives an empty dictionary, so callers see
// a wrong size or value instead of a crash.
Value::Dictionary readPlist(const std::string& path) {
  auto v = ha::readPropertyListFile(path);
  return v && v->isDictionary() ? v->dictionaryValue() : Value::Dictionary{};
}

// Sets a file's modification time `seconds` before now.
void age(const std::string& path, int seconds) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  // Moving the time back lets a test decide which file is newer without sleeping between two
  // writes.
  times[0].tv_sec -= seconds;
  // utimes takes the access time first and the modification time second; both get the same value.
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

}  // namespace

TEST(PublicTunables, DefaultsAndBoundsOfEveryTunable) {
  // An empty dictionary leaves each field at its default, which the table below also expects back
  // when a value has the wrong type.
  PublicTunables none = PublicTunables::fromDictionary({});
  EXPECT_FALSE(none.additionalVolumeBlacklist);
  EXPECT_FALSE(none.autoBounce);
  EXPECT_EQ(none.optimalCopyBufferSize, 0u);
  EXPECT_TRUE(none.largeCommWindow);
  EXPECT_EQ(none.ddnsNormalUpdateInterval, 120);
  EXPECT_EQ(none.ddnsErrorUpdateInterval, 600);
  EXPECT_EQ(none.ddnsInitialErrorRetryInterval, 60);
  EXPECT_EQ(none.networkStartupDelay, 60);

  const struct {
    const char* key;
    Value value;
    // Lambdas without captures convert to this plain function pointer. It returns double, so
    // numbers and booleans fit one table.
    double (*field)(const PublicTunables&);
    // Low values rise to a floor: 10 becomes 30 for the normal DDNS interval, and 0 becomes 1 for
    // the startup delay. A buffer size of 2^40 stops at 4294967295, the largest 32-bit value,
    // instead of wrapping to 0. The two switches that default to on differ for the number 0: it
    // turns Large_Comm_Window off but leaves Kernel_Copy on, which only a real boolean changes.
    double expected;
  } cases[] = {
      {"DDNS_Normal_Update_Interval", Value(int64_t(10)),
       [](const PublicTunables& t) { return t.ddnsNormalUpdateInterval; }, 30},
      {"DDNS_Normal_Update_Interval", Value(int64_t(300)),
       [](const PublicTunables& t) { return t.ddnsNormalUpdateInterval; }, 300},
      {"DDNS_Normal_Update_Interval", Value("10"), [](const PublicTunables& t) { return t.ddnsNormalUpdateInterval; },
       120},
      {"DDNS_Error_Update_Interval", Value(int64_t(29)),
       [](const PublicTunables& t) { return t.ddnsErrorUpdateInterval; }, 30},
      {"DDNS_Error_Update_Interval", Value(int64_t(-5)),
       [](const PublicTunables& t) { return t.ddnsErrorUpdateInterval; }, 30},
      {"DDNS_Initial_Error_Retry_Interval", Value(int64_t(0)),
       [](const PublicTunables& t) { return t.ddnsInitialErrorRetryInterval; }, 1},
      {"DDNS_Initial_Error_Retry_Interval", Value(int64_t(7)),
       [](const PublicTunables& t) { return t.ddnsInitialErrorRetryInterval; }, 7},
      {"Network_Startup_Delay", Value(int64_t(0)), [](const PublicTunables& t) { return t.networkStartupDelay; }, 1},
      {"Network_Startup_Delay", Value(2.0), [](const PublicTunables& t) { return t.networkStartupDelay; }, 2},
      {"Optimal_Copy_Buffer_Size", Value(int64_t(1) << 20),
       [](const PublicTunables& t) { return double(t.optimalCopyBufferSize); }, 1 << 20},
      {"Optimal_Copy_Buffer_Size", Value(int64_t(1) << 40),
       [](const PublicTunables& t) { return double(t.optimalCopyBufferSize); }, 4294967295.0},
      {"Auto_Bounce", Value::boolean(true), [](const PublicTunables& t) { return double(t.autoBounce); }, 1},
      {"Auto_Bounce", Value("YES"), [](const PublicTunables& t) { return double(t.autoBounce); }, 0},
      {"Large_Comm_Window", Value::boolean(false), [](const PublicTunables& t) { return double(t.largeCommWindow); },
       0},
      {"Large_Comm_Window", Value(int64_t(0)), [](const PublicTunables& t) { return double(t.largeCommWindow); }, 0},
      {"Kernel_Copy", Value::boolean(false), [](const PublicTunables& t) { return double(t.kernelCopy); }, 0},
      {"Kernel_Copy", Value(int64_t(0)), [](const PublicTunables& t) { return double(t.kernelCopy); }, 1},
      {"Kernel_Copy", Value("NO"), [](const PublicTunables& t) { return double(t.kernelCopy); }, 1},
      {"Decode_Budget_MB", Value(int64_t(512)), [](const PublicTunables& t) { return double(t.decodeBudgetMegabytes); },
       512},
      {"Decode_Budget_MB", Value("512"), [](const PublicTunables& t) { return double(t.decodeBudgetMegabytes); }, 0},
      {"Session_Descriptor_Limit", Value(int64_t(300)),
       [](const PublicTunables& t) { return double(t.sessionDescriptorLimit); }, 300},
      {"Session_Descriptor_Limit", Value("300"), [](const PublicTunables& t) { return double(t.sessionDescriptorLimit); },
       0},
      {"Reference_Search_Limit", Value(int64_t(500)), [](const PublicTunables& t) { return double(t.referenceSearchLimit); },
       500},
      {"Reference_Search_Limit", Value("500"), [](const PublicTunables& t) { return double(t.referenceSearchLimit); }, 0},
      {"Resource_Fork_Budget_MB", Value(int64_t(96)),
       [](const PublicTunables& t) { return double(t.resourceForkBudgetMegabytes); }, 96},
      {"Resource_Fork_Budget_MB", Value("96"),
       [](const PublicTunables& t) { return double(t.resourceForkBudgetMegabytes); }, 0},
  };
  for (const auto& c : cases) {
    // Starts from a dictionary with this one key, so no case depends on another.
    PublicTunables t = PublicTunables::fromDictionary({{c.key, c.value}});
    EXPECT_EQ(c.field(t), c.expected) << c.key << " = " << c.value.describe();
  }

  PublicTunables list = PublicTunables::fromDictionary(
      {{"Vol_Blacklist", Value::array({Value("/media/backup"), Value(int64_t(3)), Value("/mnt/scratch")})}});
  ASSERT_TRUE(list.additionalVolumeBlacklist);
  // The number between the two paths is dropped without rejecting the list, and the order of the
  // paths stays.
  EXPECT_EQ(*list.additionalVolumeBlacklist, (std::vector<std::string>{"/media/backup", "/mnt/scratch"}));
}

TEST(PublicTunables, NewerResourceIsMergedUnderTheUsersValues) {
  ha::test::TempRoot root;
  std::string resource = root / "HalvoAgent.plist", shared = root / "support/ha_public.plist";
  ::mkdir((root / "support").c_str(), 0755);
  writePlist(shared, {{"Large_Comm_Window", Value::boolean(false)}, {"Default_User_Path", Value("/srv/users")}});
  // Makes the public file 100 s older than the resource written next, which is what triggers the
  // merge.
  age(shared, 100);
  // One key conflicts with the user's file and one is new, so both rules of the merge are
  // exercised.
  writePlist(resource, {{"Large_Comm_Window", Value::boolean(true)}, {"Auto_Bounce", Value::boolean(true)}});

  PublicTunables t = ha::initPublicPlist(resource, shared);
  EXPECT_FALSE(t.largeCommWindow);  // the user's value stays
  EXPECT_TRUE(t.autoBounce);        // the new key arrives
  auto merged = readPlist(shared);
  // The union of both files: Large_Comm_Window, which they share, Default_User_Path from the user
  // and Auto_Bounce from the resource.
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged["Default_User_Path"].stringValue(), "/srv/users");
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // The merge has to leave a file that all users can read but only its owner can write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The merged file is now the newer one: a second start leaves it alone.
  writePlist(shared, {{"Auto_Bounce", Value::boolean(false)}});
  // The public file was written just now, so putting the resource 50 s back makes the order
  // certain even where file times are coarse.
  age(resource, 50);
  EXPECT_FALSE(ha::initPublicPlist(resource, shared).autoBounce);
  // A merge would have added Large_Comm_Window from the resource and made this 2.
  EXPECT_EQ(readPlist(shared).size(), 1u);
}

TEST(PublicTunables, MissingPublicFileIsSeededAndAMissingResourceChangesNothing) {
  ha::test::TempRoot root;
  std::string resource = root / "HalvoAgent.plist", shared = root / "var/lib/halvoagent/ha_public.plist";
  writePlist(resource, {{"Network_Startup_Delay", Value(int64_t(5))}});
  EXPECT_TRUE(ha::mergePublicTunables(resource, shared));
  // With no public file to start from, the resource's values become its contents.
  EXPECT_EQ(readPlist(shared)["Network_Startup_Delay"].intValue(), 5);

  ::unlink(resource.c_str());
  // Success here means that a public file is there to read, not that a merge took place: the
  // resource is gone, but the seeded file remains.
  EXPECT_TRUE(ha::mergePublicTunables(resource, shared));
  EXPECT_EQ(ha::initPublicPlist(resource, shared).networkStartupDelay, 5);
  ::unlink(shared.c_str());
  // With both files gone there is nothing to read, so the merge reports failure.
  EXPECT_FALSE(ha::mergePublicTunables(resource, shared));
  // Even then the agent gets usable tunables: the built-in startup delay of 60 instead of the 5
  // seeded before.
  EXPECT_EQ(ha::initPublicPlist(resource, shared).networkStartupDelay, 60);
}

TEST(PublicTunables, ShippedResourceSeedsTheSupportFolderOfTheSystemRoot) {
  ha::test::TempRoot root(/*installResources=*/true);
  ha::Bundle bundle(ha::SystemPaths::get(ha::SystemPath::ResourcesDir));
  std::string folder = ha::sharedSupportFolder(bundle);
  EXPECT_EQ(folder, ha::SystemPaths::get(ha::SystemPath::SupportDir));
  auto resource = bundle.pathForResource(ha::kTunablesResourceName);
  // The pointer-like result is dereferenced below, so the test has to stop here if the resource
  // was not found.
  ASSERT_TRUE(resource);
  PublicTunables t = ha::initPublicPlist(*resource, folder + "/" + ha::kPublicTunablesFileName);
  // These three values equal the built-in defaults, so seeding the folder from the shipped file
  // does not change them.
  EXPECT_TRUE(t.largeCommWindow);
  EXPECT_EQ(t.networkStartupDelay, 60);
  EXPECT_EQ(t.ddnsNormalUpdateInterval, 120);
}

// The merge replaces the public file only once the merged file is written in full: when
// the write fails (here the file-size limit stops it), the user's tunables are all there.
TEST(PublicTunables, AFailedMergeLeavesTheUsersFileIntact) {
  ha::test::TempRoot root;
  std::string resource = root / "HalvoAgent.plist", shared = root / "ha_public.plist";
  writePlist(shared,
             {{"Large_Comm_Window", Value::boolean(false)}, {"Vol_Blacklist", Value::array({Value("/media/x")})}});
  // Without this the resource might not count as newer, no merge would be tried, and the test
  // would pass without a failed write.
  age(shared, 100);
  writePlist(resource, {{"Auto_Bounce", Value::boolean(true)}});
  // Keeps the text of the file itself, so that even a rewrite with equal values would be noticed.
  std::string before = ha::test::readTextFile(shared);

  // The file-size limit applies to a whole process and its hard value cannot be raised again
  // without privilege, so it is set in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes are too few for any XML property list. With SIGXFSZ ignored, a write past the limit
    // fails with an error instead of killing the child.
    struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // _Exit ends the child at once, without destructors or exit handlers, so it never runs on into
    // the rest of the test beside its parent. The exit code carries the merge's result back.
    std::_Exit(ha::mergePublicTunables(resource, shared) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case the exit status below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the old file is still there to read
  EXPECT_EQ(ha::test::readTextFile(shared), before);
  // The failed attempt must also leave the public file's old time in place; otherwise the resource
  // would no longer be newer, and Auto_Bounce would not arrive here.
  PublicTunables t = ha::initPublicPlist(resource, shared);  // and the next start merges
  EXPECT_FALSE(t.largeCommWindow);
  EXPECT_TRUE(t.autoBounce);
}
