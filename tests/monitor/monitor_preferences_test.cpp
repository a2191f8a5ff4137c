// labels: unit
#include "monitor/monitor_preferences.h"

#include <gtest/gtest.h>

#include "pane/core/pane_settings_store.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

TEST(MonitorPreferences, DefaultsAndValuesOfAnotherType) {
  test::TempDir dir;
  MonitorPreferences prefs(dir.path().string());
  EXPECT_TRUE(prefs.automaticallyCheckForUpdates());
  EXPECT_FALSE(prefs.postNotifications());
  EXPECT_FALSE(prefs.ignoredUpdateVersion());

  // Written by another program in the same domain: a string where a boolean belongs keeps
  // the default; a number counts as a boolean.
  PreferenceDomain other(kMonitorPreferenceDomain, dir.path().string());
  ASSERT_TRUE(other.setValues({{kAutomaticallyCheckForUpdatesKey, Value("NO")},
                               {kPostNotificationsKey, Value(int32_t(1))},
                               {"prefIgnoredUpdateVersionkey", Value(int32_t(3))},
                               {"prefLastAlertedErrorDatekey", Value("yesterday")}}));
  EXPECT_TRUE(prefs.automaticallyCheckForUpdates());
  EXPECT_TRUE(prefs.postNotifications());
  EXPECT_FALSE(prefs.ignoredUpdateVersion());
  EXPECT_FALSE(prefs.lastAlertedErrorDate());
}

TEST(MonitorPreferences, SettersStoreAndNothingRemoves) {
  test::TempDir dir;
  MonitorPreferences prefs(dir.path().string());
  prefs.setIgnoredUpdateVersion("2.0");
  prefs.setLastAlertedErrorDate(1234);  // the file keeps whole seconds
  MonitorPreferences again(dir.path().string());
  EXPECT_EQ(again.ignoredUpdateVersion(), "2.0");
  EXPECT_EQ(again.lastAlertedErrorDate(), 1234);
  prefs.setIgnoredUpdateVersion(std::nullopt);
  EXPECT_FALSE(again.ignoredUpdateVersion());
  EXPECT_FALSE(PreferenceDomain(kMonitorPreferenceDomain, dir.path().string()).copyValue("prefIgnoredUpdateVersionkey"));
}

}  // namespace
}  // namespace ha
