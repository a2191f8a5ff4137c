#pragma once
// Continuations an object hands to timers, dialogs and worker threads: each runs only while
// the object still wants it, so a timer or a finished tool run never calls into an object
// that has gone or has given up (the program is ending). Made, run and dropped on one
// thread; the wrapped callables may be copied and destroyed on any.
#include <memory>
#include <utility>

namespace ha {

class Continuations {
 public:
  template <typename F>
  auto guard(F fn) const {
    return [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)](auto&&... args) mutable {
      if (alive.lock()) fn(std::forward<decltype(args)>(args)...);
    };
  }
  // Those handed out so far do nothing when they run.
  void dropAll() { alive_ = std::make_shared<int>(0); }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ha
