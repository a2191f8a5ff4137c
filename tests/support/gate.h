#pragma once
// A gate that threads wait at until the test opens it, once.
#include <future>

namespace ha::test {

struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  void wait() const { future.wait(); }
};

}  // namespace ha::test
