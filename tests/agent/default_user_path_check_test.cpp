// labels: unit
#include "agent/default_user_path_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/preferences.h"
#include "platform/preference_domain.h"
#include "support/temp_root.h"

namespace {

// Checks that DefaultUserPathCheck keeps looking for the preferred folder on a run loop until it
// appears, six checks have missed or it is cancelled. The fixture's two callbacks note the
// outcome. The check is declared last because it uses the preferences, the loop and those results.
struct Fixture {
  ha::test::TempRoot root;
  ha::PreferenceDomain domain{ha::kPrefPaneDomain};
  ha::Preferences prefs{domain, root / "ha_public.plist"};
  ha::RunLoop loop;
  std::string found;
  int gaveUp = 0;
  ha::DefaultUserPathCheck check{prefs,
                                 loop,
                                 {[this](const std::string& f) { found = f; }, [this] { ++gaveUp; }},
                                 /*interval=*/0.005};
};

}  // namespace

TEST(DefaultUserPathCheck, FindsTheFolderOnceItAppears) {
  Fixture f;
  std::string folder = f.root / "Users";
  ASSERT_TRUE(f.prefs.setPreferenceDefaultUserPath(folder));
  f.check.schedule();
  EXPECT_TRUE(f.check.pending());
  // At 0.005 s per check this leaves room for about two misses, well short of the six that would
  // end the search.
  f.loop.runFor(0.012);  // the first checks miss
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (int i = 0; i < 200 && f.found.empty(); ++i) f.loop.runFor(0.01);
  EXPECT_EQ(f.found, folder);
  EXPECT_EQ(f.gaveUp, 0);
  EXPECT_FALSE(f.check.pending());
}

TEST(DefaultUserPathCheck, GivesUpAfterTheSixthMissAndCanBeCancelled) {
  Fixture f;
  ASSERT_TRUE(f.prefs.setPreferenceDefaultUserPath(f.root / "missing"));
  f.check.schedule();
  for (int i = 0; i < 200 && f.gaveUp == 0; ++i) f.loop.runFor(0.01);
  EXPECT_EQ(f.gaveUp, 1);
  EXPECT_TRUE(f.found.empty());
  EXPECT_FALSE(f.check.pending());
  f.loop.runFor(0.05);
  EXPECT_EQ(f.gaveUp, 1);  // no seventh check

  // Scheduling again after giving up is allowed. The 0.1 s below would fit six more misses, so an
  // ineffective cancel would raise the count to 2.
  f.check.schedule();
  f.check.cancel();
  f.loop.runFor(0.1);
  EXPECT_EQ(f.gaveUp, 1);
}
