// labels: unit concurrency
#include "frontend/core_file_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "frontend/user_group_mapper.h"

using namespace ha;

namespace {

// The byte order, data width and inode width of the client's records change at once from
// three threads, each owning one setting: a setting changes only through its own setter (no
// setter writes back a stale copy of the others), and every snapshot holds a byte order a
// setter made.
TEST(ClientRecordForm, EachSettingChangesOnlyThroughItsOwnSetterWhileTheOthersChange) {
  VLCoreFileManager fe;
  struct Setting {
    const char* name;
    std::function<void(bool)> set;
    std::function<bool()> get;
  };
  const Setting settings[] = {
      {"byte order", [&](bool on) { fe.setClientByteOrder(on ? 1 : 0); }, [&] { return fe.clientByteOrder() == 1; }},
      {"data width", [&](bool on) { fe.setClientDataWidth(on ? 64 : 32); }, [&] { return fe.clientIs64Bit(); }},
      {"inode width", [&](bool on) { fe.setClientINodeWidth(on ? 64 : 32); }, [&] { return fe.clientHas64BitINodes(); }},
  };
  std::atomic<int> running{3};
  std::atomic<int> lost[3] = {0, 0, 0};
  std::vector<std::thread> owners;
  for (int n = 0; n < 3; ++n)
    owners.emplace_back([&, n] {
      for (int i = 0; i < 100000; ++i) {
        const bool on = i % 2 == 0;
        settings[n].set(on);
        for (int look = 0; look < 4; ++look) lost[n] += settings[n].get() != on;
      }
      --running;
    });
  int32_t strayOrder = 0;
  while (running > 0 && strayOrder == 0) {
    auto s = fe.clientRecordSettings();  // one atomic word: never a torn read
    if (s.byteOrder != 0 && s.byteOrder != 1) strayOrder = s.byteOrder;
  }
  EXPECT_EQ(strayOrder, 0) << "a byte order no setter made";
  for (auto& t : owners) t.join();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(lost[n], 0) << settings[n].name << ": changed by another setter";
}

TEST(SessionMapper, ReplacedWhileAnotherThreadMaps) {
  VLCoreFileManager fe;
  Value users(Value::Array{});
  std::atomic<bool> stop{false};
  std::thread mapper([&] {
    while (!stop) fe.setUserGroupMapper(std::make_shared<VLUserGroupMapper>());
  });
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(fe.mapClientUserToLocalID(501), 501u);
  stop = true;
  mapper.join();
}

// Two connections of a pool share the front end, each with its own last error.
TEST(SessionFileManager, SharedByThreadsWithTheirOwnLastErrors) {
  VLCoreFileManager fe;
  auto work = [&](int32_t code) {
    int32_t lastError = 0;
    for (int i = 0; i < 500; ++i) {
      lastError = *fe.executeSerializedCommand(1008, Value(code), lastError).code;
      ASSERT_EQ(fe.executeSerializedCommand(1009, {}, lastError).value, Value(code));
    }
  };
  std::thread a(work, -43), b(work, 2);
  a.join();
  b.join();
}

// A session that only logs in and waits never makes its file manager. The settings changed
// before it is made are those it starts with (on top of a new manager's own), threads that
// want it at once share one, and later changes go to it.
TEST(SessionFileManager, MadeAtFirstUseWithTheSettingsChangedBefore) {
  const int32_t before = VLFileManager::newFileManagerInstanceID();
  VLCoreFileManager fe;
  fe.updateFileManagerSettings([](VLFileManager::Settings& s) {
    s.isMultiSession = true;
    s.defaultUserID = 4242;
  });
  EXPECT_EQ(VLFileManager::newFileManagerInstanceID(), before + 1) << "a file manager was made before its first use";
  std::vector<std::shared_ptr<VLFileManager>> seen(4);
  std::vector<std::thread> users;
  for (size_t i = 0; i < seen.size(); ++i) users.emplace_back([&, i] { seen[i] = fe.fileManager(); });
  for (auto& t : users) t.join();
  ASSERT_TRUE(seen[0]);
  for (const auto& fm : seen) EXPECT_EQ(fm, seen[0]);
  const auto settings = seen[0]->settings();
  EXPECT_TRUE(settings->isMultiSession);
  EXPECT_EQ(settings->defaultUserID, 4242u);
  const auto fresh = VLFileManager::create()->settings();
  for (unsigned c = 0; c < 64; ++c)
    EXPECT_EQ(settings->capability(Capability(c)), fresh->capability(Capability(c))) << "capability " << c;
  fe.updateFileManagerSettings([](VLFileManager::Settings& s) { s.defaultUserID = 7; });
  EXPECT_EQ(seen[0]->settings()->defaultUserID, 7u);
}

}  // namespace
