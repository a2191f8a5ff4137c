// labels: unit
// The full-disk-access assistant's rules: when its notification and window are offered,
// the steps with a refusal at the third, step pictures by language and appearance, and
// what a drag carries.
#include "monitor/full_disk_access_assistant_model.h"

#include <gtest/gtest.h>

namespace ha {
namespace {

// Checks the assistant's rules as plain values, with no window or agent. Snapshots and flags go
// through two offer predicates, one step object is walked from first step to dismissal, and free
// functions turn language, step and path into picture names and drag contents. Only the step walk
// carries state, so its calls depend on their order.
TEST(FullDiskAccessAssistantModel, WhenTheNotificationAndTheWindowAreOffered) {
  AgentState without, with;
  // The third snapshot keeps its defaults, so its row relies on a new AgentState being neither
  // running nor granted access.
  without.running = with.running = true;
  with.fullDiskAccess = true;
  AgentState stopped;
  struct Case {
    const AgentState* snapshot;
    bool process, presented, dontCheck, open;
    bool notify, assistant;
  } cases[] = {
      {&without, true, false, false, false, true, true},
      {&with, true, false, false, false, false, false},
      {&without, false, false, false, false, false, true},  // no agent process
      {&stopped, true, false, false, false, false, true},   // not running
      {&without, true, true, false, false, false, true},    // told already for this run
      {&without, true, false, true, false, false, false},   // turned off
      {&without, true, false, false, true, false, false},   // an assistant is open
      {nullptr, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    FullDiskAccessOfferInputs in{c.snapshot, c.process, c.presented, c.dontCheck, c.open};
    // The pointer difference prints the failing row's index from 0, which works only because c is
    // a reference into the array.
    EXPECT_EQ(shouldPresentFullDiskAccessNotification(in), c.notify) << &c - cases;
    EXPECT_EQ(shouldPresentFullDiskAccessAssistant(in), c.assistant) << &c - cases;
  }
}

TEST(FullDiskAccessAssistantModel, TheThirdStepHoldsUntilTheAgentReportsAccess) {
  FullDiskAccessSteps steps;
  EXPECT_EQ(steps.step(), 1);
  EXPECT_STREQ(steps.statusImage(), "Alert32");
  // The callback already answers no here, yet steps 1 and 2 advance: access matters only from step
  // 3.
  EXPECT_TRUE(steps.next([] { return false; }));
  EXPECT_TRUE(steps.showStep2() && !steps.showStep3());
  EXPECT_TRUE(steps.next([] { return false; }));
  EXPECT_EQ(steps.step(), 3);
  EXPECT_FALSE(steps.next([] { return false; }));  // refused: beep, the note, still 3
  EXPECT_EQ(steps.step(), 3);
  EXPECT_TRUE(steps.showNotGranted());
  EXPECT_TRUE(steps.next([] { return true; }));
  EXPECT_EQ(steps.step(), 4);
  // The granted retry must also clear the note that the refusal set.
  EXPECT_TRUE(steps.showStep4() && !steps.showNotGranted());
  EXPECT_STREQ(steps.nextLabelKey(), "WIZ_LABEL_CLOSE");
  EXPECT_STREQ(steps.statusImage(), "sync_complete_no_errors");
  // Reaching step 4 does not close anything; it takes one more accepted next.
  EXPECT_FALSE(steps.wantsDismissal());
  EXPECT_TRUE(steps.next([] { return true; }));
  EXPECT_TRUE(steps.wantsDismissal());
}

TEST(FullDiskAccessAssistantModel, StepPicturesAndDragTypes) {
  EXPECT_EQ(assistantLanguageSuffix("Japanese"), "JP");
  EXPECT_EQ(assistantLanguageSuffix("de_CH"), "DE");
  EXPECT_EQ(assistantLanguageSuffix("es-MX"), "ES");
  EXPECT_EQ(assistantLanguageSuffix("fr"), "FR");
  EXPECT_EQ(assistantLanguageSuffix("C"), "EN");
  EXPECT_EQ(assistantLanguageSuffix("en_US"), "EN");
  EXPECT_EQ(assistantStepImageName(2, "JP", false), "SysPrefs_Privacy1_Light_JP");
  EXPECT_EQ(assistantStepImageName(2, "JP", true), "SysPrefs_Privacy1_Dark_JP");
  EXPECT_EQ(assistantStepImageName(4, "EN", true), "SysPrefs_Privacy4_Dark_EN");
  // A step outside 1 to 4 falls back to a picture name without a number.
  EXPECT_EQ(assistantStepImageName(7, "EN", false), "SysPrefs_Light_EN");

  EXPECT_EQ(assistantDragTypes("/usr/lib/halvoagent/HalvoAgentRemote", std::nullopt),
            std::vector<std::string>{"text/uri-list"});
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(assistantDragTypes("/p", std::string("Office")),
            (std::vector<std::string>{"text/uri-list", kConnectionProfileDragType}));
  // Without a path nothing can be dragged, even when a profile name is given.
  EXPECT_TRUE(assistantDragTypes(std::nullopt, std::string("Office")).empty());
  EXPECT_EQ(connectionProfilePropertyList("Office", "/p"),
            Value::dictionary({{"name", Value("Office")}, {"path", Value("/p")}}));
}

}  // namespace
}  // namespace ha
