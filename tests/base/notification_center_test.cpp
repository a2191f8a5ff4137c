// labels: unit
#include "base/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ha {
namespace {

// Checks which observers a post reaches, by name and by object, and that an observer can remove
// itself during its own call. An empty name hears every name and a null object every sender.
// Observers run inside post, in the order they were added, so results are read right after it
// without waiting.
TEST(NotificationCenterTest, ObserversHearTheirNameAndObjectOnly) {
  NotificationCenter center;
  const int first = 0, second = 0;
  std::vector<std::string> heard;
  auto listen = [&](std::string tag, std::string name, const void* object) {
    return center.addObserver(std::move(name), object,
                              [&heard, tag](const std::string& n, const void*) { heard.push_back(tag + ":" + n); });
  };
  listen("any", "", nullptr);
  listen("done", "Done", nullptr);
  listen("done-first", "Done", &first);
  auto removed = listen("removed", "Done", nullptr);
  center.removeObserver(removed);

  center.post("Done", &first);
  center.post("Done", &second);
  center.post("Other", &first);
  EXPECT_EQ(heard, (std::vector<std::string>{"any:Done", "done:Done", "done-first:Done", "any:Done", "done:Done",
                                             "any:Other"}));
}

TEST(NotificationCenterTest, AnObserverMayRemoveItselfWhileItIsCalled) {
  NotificationCenter center;
  int calls = 0;
  // Declared ahead of the callback, which reads it by reference: its value is set when addObserver
  // returns, before the first post.
  NotificationCenter::ObserverId id = 0;
  id = center.addObserver("Once", nullptr, [&](const std::string&, const void*) {
    ++calls;
    center.removeObserver(id);
  });
  center.post("Once", nullptr);
  center.post("Once", nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ha
