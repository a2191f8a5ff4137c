// labels: unit concurrency
#include <gtest/gtest.h>


#include "base/threaded_command_pool.h"
#include "console_capture.h"
#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

TEST(Audit, LinesFromPoolThreadsAndNoneOnceOff) {
  // Starts before the manager exists, so no line is missed, and being declared first it outlives
  // the manager.
  test::ConsoleCapture log;
  auto fm = VLFileManager::create();
  fm->setAuditEnabled(true);
  EXPECT_TRUE(fm->auditEnabled());
  CommandID id = fm->threadedCommands().run(
      "probeThreadedCommand",
      [](VLFileManager& m, CommandID) {
        m.auditEntry("mountVolumeWithURL:userName:password:result:",
                     {AuditArg::text("afp://host/share"), AuditArg::text("alice"), AuditArg::secret()});
        return ThreadedCommands::Outcome{0, {}};
      },
      5.0);
  EXPECT_LT(id, 0);
  auto spawned = log.linesContaining("<FMAudit> ");
  EXPECT_EQ(log.linesContaining(" Spawned: probeThreadedCommand").size(), 1u);
  EXPECT_EQ(log.linesContaining(" Terminating: probeThreadedCommand").size(), 1u);
  // The id that run returned is negative here, and the log shows the command by its positive
  // number, hence -id.
  EXPECT_EQ(log.linesContaining("waitForCommandCompletion: " + std::to_string(-id) + " timeLimit:5.00000").size(), 1u);
  auto mount = log.linesContaining("mountVolumeWithURL");
  // Stops the test unless there is exactly one line, because mount[0] is read next. The secret
  // argument must appear only as a placeholder.
  ASSERT_EQ(mount.size(), 1u);
  EXPECT_NE(mount[0].find("\"alice\" <redacted>"), std::string::npos) << mount[0];

  // Counted before auditing goes off. Neither a run nor a status query may add a line after that,
  // so the count must stay the same.
  size_t before = log.linesContaining("<FMAudit>").size();
  fm->setAuditEnabled(false);
  fm->threadedCommands().run(
      "quietThreadedCommand",
      [](VLFileManager&, CommandID) {
        return ThreadedCommands::Outcome{0, {}};
      },
      5.0);
  fm->threadedCommands().status(1);
  EXPECT_EQ(log.linesContaining("<FMAudit>").size(), before);
}

}  // namespace
