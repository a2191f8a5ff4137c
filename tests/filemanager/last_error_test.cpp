// labels: unit concurrency
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/threaded_command_pool.h"
#include "console_capture.h"
#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

TEST(LastError, KeptPerThreadAndPerManager) {
  auto a = VLFileManager::create();
  auto b = VLFileManager::create();
  // Every value names its source: one thread counts from 100000, the other from 200000, and
  // manager b gets the negatives. A code leaking between threads or managers therefore cannot
  // match by chance.
  auto work = [&](int32_t base) {
    for (int i = 0; i < 1000; ++i) {
      a->setLastError(base + i);
      b->setLastError(-(base + i));
      ASSERT_EQ(a->lastError(), base + i);
      ASSERT_EQ(b->lastError(), -(base + i));
    }
  };
  std::thread t1(work, 100000), t2(work, 200000);
  t1.join();
  t2.join();
  // This thread never stored a code.
  EXPECT_EQ(a->lastError(), 0);
  EXPECT_EQ(b->lastErrorNoDiags(), 0);
}

TEST(LastError, ZeroClearsErrno) {
  auto fm = VLFileManager::create();
  // Set to a nonzero value first, so that the zero read below can only come from the call.
  errno = 13;
  fm->setLastError(0);
  EXPECT_EQ(errno, 0);
}

TEST(LastError, ManagerWithoutAnIDGetsOneOnItsFirstCode) {
  auto fm = VLFileManager::create();
  // Zero counts as having no number. Storing a code must first give the manager a positive one,
  // and the code must then be readable under it.
  fm->setInstanceID(0);
  fm->setLastError(-50);
  EXPECT_GT(fm->instanceID(), 0);
  EXPECT_EQ(fm->lastError(), -50);
}

TEST(Audit, LinesFromPoolThreadsAndNoneOnceOff) {
  test::ConsoleCapture log;
  auto fm = VLFileManager::create();
  fm->setAuditEnabled(true);
  EXPECT_TRUE(fm->auditEnabled());
  // The returned id is negative, but the log writes it positive: an id of -7 appears as
  // "waitForCommandCompletion: 7 timeLimit:5.00000".
  CommandID id = fm->runThreadedCommand(
      "probeThreadedCommand", {{"VLFM_src_path", Value("/tmp")}},
      [](VLFileManager& m, CommandID, const Value::Dictionary&) {
        // Text arguments are logged in quotes; the secret one leaves only <redacted>, without
        // quotes.
        m.auditEntry("mountVolumeWithURL:userName:password:result:",
                     {AuditArg::text("afp://host/share"), AuditArg::text("alice"), AuditArg::secret()});
        return VLFileManager::ThreadedOutcome{0, {}};
      },
      5.0);
  EXPECT_LT(id, 0);
  auto spawned = log.linesContaining("<FMAudit> ");
  EXPECT_EQ(log.linesContaining(" Spawned: probeThreadedCommand").size(), 1u);
  EXPECT_EQ(log.linesContaining(" Terminating: probeThreadedCommand").size(), 1u);
  EXPECT_EQ(log.linesContaining("waitForCommandCompletion: " + std::to_string(-id) + " timeLimit:5.00000").size(), 1u);
  auto mount = log.linesContaining("mountVolumeWithURL");
  ASSERT_EQ(mount.size(), 1u);
  EXPECT_NE(mount[0].find("\"alice\" <redacted>"), std::string::npos) << mount[0];

  // Counts by the common marker, so an audit line of whatever kind written after switching off
  // would raise the number.
  size_t before = log.linesContaining("<FMAudit>").size();
  fm->setAuditEnabled(false);
  fm->runThreadedCommand(
      "quietThreadedCommand", {},
      [](VLFileManager&, CommandID, const Value::Dictionary&) {
        return VLFileManager::ThreadedOutcome{0, {}};
      },
      5.0);
  // A direct call as well, so that the calling thread must stay quiet and not just the pool's.
  fm->statusForCommand(1);
  EXPECT_EQ(log.linesContaining("<FMAudit>").size(), before);
}

}  // namespace
