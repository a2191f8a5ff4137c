// labels: integration
// The agent built in this process on a temporary system root, for what only its own
// process can show: the settings the shared file manager holds and the time zone its
// local times follow.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "agent/halvo_agent.h"
#include "agent/preferences.h"
#include "filemanager/core/file_manager.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"
#include "agent_process.h"

namespace {

using ha::Value;

ha::Value strings(std::initializer_list<const char*> items) {
  Value::Array out;
  for (const char* s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// Each test starts its own agent and destroys it at the end of a scope, while the root stays until
// the suite ends. What one test leaves on disk is there for the next, so a test sets up what it
// relies on.
class AgentInProcessTest : public ::testing::Test {
 protected:
  // One root for the whole process: the bundle and the shared file manager are made once.
  static void SetUpTestSuite() { root_ = new ha::test::AgentRoot(0); }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static std::unique_ptr<HalvoAgent> startAgent() {
    HalvoAgent::Options options;
    options.consoleLogOnStderr = true;
    return HalvoAgent::initWithApprovedApplication(std::nullopt, std::string("*"), std::move(options));
  }

  // Call this before startAgent, since the agent takes its settings at start. The first failed
  // write ends the helper, and the pairs after it stay unwritten.
  static void setPreferences(const std::vector<std::pair<const char*, std::optional<Value>>>& values) {
    ha::PreferenceDomain domain(ha::kPrefPaneDomain);
    for (const auto& [key, value] : values) ASSERT_TRUE(domain.setValue(key, value)) << key;
  }

  static ha::test::AgentRoot* root_;
};

ha::test::AgentRoot* AgentInProcessTest::root_ = nullptr;

}  // namespace

TEST_F(AgentInProcessTest, SharedFileManagerGetsTheSettingsOfEachStart) {
  std::string home = root_->root() / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  Value::Array whitelist;
  whitelist.emplace_back(Value::Dictionary{{"volumePath", Value("/media/Backup")}});
  // An entry without "volumePath" must be skipped: three entries go in, and the check below
  // expects two paths, in their given order.
  whitelist.emplace_back(Value::Dictionary{{"name", Value("no path")}});
  whitelist.emplace_back(Value::Dictionary{{"volumePath", Value("/media/Work")}});
  setPreferences({
      {"prefUseDirectoryServiceskey", Value::boolean(true)},
      {"prefLimitToDomainskey", Value::boolean(true)},
      {"prefDirectoryServicesDomainsKey", strings({"/Local/Default", "/LDAPv3/dir.test"})},
      {"prefUseVolumeWhitelistkey", Value::boolean(true)},
      {"prefVolumeWhitelistKey", Value(std::move(whitelist))},
      {"prefUseDefaultUserPathkey", Value::boolean(true)},
      {"prefDefaultUserPathkey", Value(home)},
  });
  root_->setTunables({{"Vol_Blacklist", strings({"/media/Scratch"})}});

  // Taken before the first start and kept through both, so the checks show that each start updates
  // this same object.
  auto shared = VLFileManager::sharedFileManager();
  {
    // The inner scope destroys the first agent before the preferences change and the second one
    // starts.
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(shared->settings()->directoryServiceAware);
    EXPECT_EQ(shared->settings()->directoryServiceDomains, strings({"/Local/Default", "/LDAPv3/dir.test"}));
    EXPECT_EQ(shared->settings()->additionalVolumeWhitelist, strings({"/media/Backup", "/media/Work"}));
    EXPECT_EQ(shared->settings()->additionalVolumeBlacklist, strings({"/media/Scratch"}));
    EXPECT_EQ(shared->defaultUserPath(), home);
  }

  // Changed settings reach the shared manager at the next start: switched off, the lists
  // are absent (null), not empty.
  setPreferences({
      {"prefUseDirectoryServiceskey", Value::boolean(false)},
      {"prefLimitToDomainskey", Value::boolean(false)},
      {"prefUseVolumeWhitelistkey", Value::boolean(false)},
      {"prefUseDefaultUserPathkey", Value::boolean(false)},
  });
  root_->setTunables({});
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  EXPECT_FALSE(shared->settings()->directoryServiceAware);
  // The domain list, whitelist and home path were not rewritten, only their switches were turned
  // off. Null here shows that the switch decides, not whether a list was once given.
  EXPECT_TRUE(shared->settings()->directoryServiceDomains.isNull());
  EXPECT_TRUE(shared->settings()->additionalVolumeWhitelist.isNull());
  EXPECT_TRUE(shared->settings()->additionalVolumeBlacklist.isNull());
  EXPECT_EQ(shared->defaultUserPath(), ha::kStandardUserPath);
}

TEST_F(AgentInProcessTest, LocalTimesFollowAChangedTimeZone) {
  std::string etc = root_->root() / "etc";
  // The result is not checked because the folder may already exist; the write below fails if it is
  // not there.
  mkdir(etc.c_str(), 0755);
  std::string zone = etc + "/localtime";
  ASSERT_TRUE(ha::test::writeTextFile(zone, "zone one"));
  // The zone the C library reads comes from TZ here; it takes a new value only when the
  // process forgets its cached zone.
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  // This changes the environment only: localtime_r may go on using the zone cached by tzset above,
  // so the offset is still 0 until something calls tzset again.
  ASSERT_EQ(setenv("TZ", "EST5", 1), 0);
  auto offset = [] {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
  };
  ASSERT_EQ(offset(), 0);
  // Written beside the old file and renamed over it, so the path switches from one whole file to
  // the other.
  ASSERT_TRUE(ha::test::writeTextFile(zone + ".new", "zone two"));
  ASSERT_EQ(rename((zone + ".new").c_str(), zone.c_str()), 0);
  // The run loop has to turn on this thread for the agent to react. The wait ends as soon as the
  // offset changes, or after 1000 turns of 0.01 s, about 10 seconds.
  for (int i = 0; i < 1000 && offset() == 0; ++i) ha::RunLoop::main().runFor(0.01);
  // "EST5" lies five hours west of UTC and tm_gmtoff counts seconds east, hence -18000.
  EXPECT_EQ(offset(), -5 * 3600);
  unsetenv("TZ");
  tzset();
}

TEST_F(AgentInProcessTest, EachStartEmptiesThePrivateFolderOfTemporaryItems) {
  const std::string folder = ha::SystemPaths::get(ha::SystemPath::TemporaryItemsDir);
  // rfind from position 0 yields 0 only if the folder's path begins with the root's, which keeps
  // the shell command and the emptying inside the temporary root.
  ASSERT_EQ(folder.rfind(root_->root().path(), 0), 0u);
  ASSERT_EQ(system(("mkdir -p '" + folder + "/left' && touch '" + folder + "/left/over' && chmod 755 '" + folder +
                    "'")
                       .c_str()),
            0);
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  // 040000 marks a directory and 0700 gives access to its owner alone, so the mode 755 set above
  // must have been replaced.
  EXPECT_EQ(st.st_mode, 040700u);
  EXPECT_NE(access((folder + "/left").c_str(), F_OK), 0);
}
