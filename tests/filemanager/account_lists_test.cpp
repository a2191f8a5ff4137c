// labels: unit concurrency
#include "filemanager/core/account_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace ha;

namespace {

Value::Array usersNamed(std::initializer_list<const char*> names) {
  Value::Array out;
  int uid = 501;
  for (const char* name : names) out.push_back(Value::dictionary({{"uid", Value(uid++)}, {"uname", Value(name)}}));
  return out;
}

// A session that asks for the lists while the first build is still gathering them must get
// the whole list once it is built: not an empty answer (its mapper would then map no account)
// and not a second build of its own (a directory-services walk per session).
TEST(AccountLists, AReaderDuringTheFirstBuildWaitsForItAndGetsTheWholeList) {
  const Value::Array full = usersNamed({"alice", "bob", "carol"});
  std::atomic<int> builds{0};
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  AccountLists lists([&](bool, int) {
    if (builds++ == 0) entered.set_value();
    gate.wait();
    return full;
  });

  auto first = std::async(std::launch::async, [&] { return lists.users(0); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return lists.users(0); });
  // The build is held open: a reader that does not wait for it answers within this time.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered while the list was being built";
  release.set_value();

  EXPECT_EQ(first.get(), Value(full));
  EXPECT_EQ(second.get(), Value(full));
  EXPECT_EQ(builds.load(), 1);
}

}  // namespace
