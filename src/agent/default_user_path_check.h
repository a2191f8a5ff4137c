#pragma once
// The delayed check of the default user folder: when the setting names a folder that is
// missing at start-up (a volume not mounted yet), the folder is looked for again every
// minute; after the sixth miss the check gives up.
#include <functional>
#include <string>

#include "platform/run_loop.h"

namespace ha {

class Preferences;

class DefaultUserPathCheck {
 public:
  struct Handlers {
    std::function<void(const std::string& folder)> found;  // the folder exists now
    std::function<void()> gaveUp;                          // every check missed
  };
  static constexpr double kInterval = 60;
  static constexpr int kChecks = 6;

  // Lives on `loop`'s thread: schedule, cancel and destroy it there.
  DefaultUserPathCheck(Preferences& preferences, RunLoop& loop, Handlers handlers, double interval = kInterval);
  ~DefaultUserPathCheck();
  DefaultUserPathCheck(const DefaultUserPathCheck&) = delete;
  DefaultUserPathCheck& operator=(const DefaultUserPathCheck&) = delete;

  // The first check runs one interval from now; a running schedule starts over.
  void schedule();
  void cancel();
  bool pending() const;

 private:
  void check();

  Preferences& preferences_;
  RunLoop& loop_;
  Handlers handlers_;
  double interval_;
  int checksDone_ = 0;
  RunLoop::TimerId timer_ = 0;
};

}  // namespace ha
