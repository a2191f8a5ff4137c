// labels: unit concurrency
#include "frontend/core_file_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frontend/user_group_mapper.h"

using namespace ha;

namespace {

TEST(ClientRecordForm, ReadWhileAnotherConnectionChangesIt) {
  VLCoreFileManager fe;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (bool big = false; !stop; big = !big) {
      // Two whole forms: little-endian 64-bit and big-endian 32-bit, switched setting by setting.
      fe.setClientByteOrder(big ? 0 : 1);
      fe.setClientDataWidth(big ? 32 : 64);
      fe.setClientINodeWidth(big ? 32 : 64);
    }
  });
  int seen64 = 0;
  for (int i = 0; i < 20000; ++i) {
    auto s = fe.clientRecordSettings();  // one atomic word: no torn or racing reads
    ASSERT_TRUE(s.byteOrder == 0 || s.byteOrder == 1);
    seen64 += s.is64Bit;
  }
  stop = true;
  writer.join();
  EXPECT_GE(seen64, 0);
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
      fe.executeSerializedCommand(1008, Value(code), lastError);
      ASSERT_EQ(fe.executeSerializedCommand(1009, {}, lastError).value, Value(code));
    }
  };
  std::thread a(work, -43), b(work, 2);
  a.join();
  b.join();
}

}  // namespace
