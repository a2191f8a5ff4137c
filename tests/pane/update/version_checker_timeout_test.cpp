// labels: integration slow
#include <chrono>
#include <thread>

#include "pane/update/update_server_fixture.h"
#include "support/wait_until.h"

namespace ha {
namespace {

using test::UpdateServerTest;

class VersionCheckerTimeoutTest : public UpdateServerTest {};

TEST_F(VersionCheckerTimeoutTest, AnAnswerAfterTwentySecondsIsTooLateAndChangesNothing) {
  Value late = updateReply(offer("3.0", "/dl/a.tar.gz"));
  late.set("delay", 20);
  script({{kScriptPath, late}});
  VLNVersionChecker checker(settings());
  const size_t answered = answeredScriptRequests();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(checker.checkForUpdate());
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, VLNVersionChecker::kCheckWaitSeconds);
  EXPECT_LT(waited, 19.0);
  const std::string timeout = Bundle::main().localizedString("UPDATE_TIMEOUT_ERROR", "Update");
  EXPECT_EQ(checker.updateErrorStr(), timeout);

  // The server's late answer goes out; a moment for a checker that still listened to take it
  // (the short wait is the point: nothing may change in it).
  ASSERT_TRUE(test::waitUntil([&] { return answeredScriptRequests() > answered; }, 60)) << "the server answers at last";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(checker.updateCheckInProgress());
  EXPECT_FALSE(checker.updateCheckIsValid());
  EXPECT_EQ(checker.currentVersionStr(), std::nullopt);
  EXPECT_EQ(checker.updateErrorStr(), timeout);
}

}  // namespace
}  // namespace ha
