// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

// A reader never sees one change half made: settings are replaced whole.
TEST(FileManagerSettings, ReadersSeeEveryChangeWholeOrNotAtAll) {
  auto fm = VLFileManager::create();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 1; !stop; ++i)
      fm->updateSettings([i](VLFileManager::Settings& s) {
        s.defaultUserID = i;
        s.defaultGroupID = i;
        s.defaultUserPath = std::to_string(i);
      });
  });
  for (int n = 0; n < 20000; ++n) {
    auto s = fm->settings();
    ASSERT_EQ(s->defaultUserID, s->defaultGroupID);
    ASSERT_EQ(s->defaultUserPath, s->defaultUserID ? std::to_string(s->defaultUserID) : "");
  }
  stop = true;
  writer.join();
}

}  // namespace
