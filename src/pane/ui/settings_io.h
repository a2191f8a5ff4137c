#pragma once
// The settings window's one way to the store: every read and write of the settings (each a
// helper tool run, which blocks until the tool answers, maybe until the user has answered a
// polkit question) runs on the window's thread of tool runs, one after another in the order
// asked, together with the agent switch's jobs. So Qt's thread never waits for the tool, and
// the store is used by one thread at a time.
//
// A write comes back with nothing: a failure is shown by the store (its alert). A read's
// answer comes back as a continuation on Qt's thread, which does nothing once the window
// has gone (the calls' owner abandons them).
//
// Made, used and destroyed on Qt's thread.
#include <functional>
#include <memory>
#include <optional>

#include "pane/qt/off_thread_calls.h"

namespace ha {

class PaneSettingsStore;

class SettingsIO {
 public:
  SettingsIO(PaneSettingsStore& store, OffThreadCalls& calls) : store_(store), calls_(calls) {}

  void write(std::function<void(PaneSettingsStore&)> change) {
    ++pending_;
    calls_.run([&store = store_, change = std::move(change)] { change(store); }, [this] { --pending_; });
  }
  template <typename T>
  void read(std::function<T(PaneSettingsStore&)> get, std::function<void(T)> then) {
    ++pending_;
    auto answer = std::make_shared<std::optional<T>>();
    calls_.run([&store = store_, get = std::move(get), answer] { *answer = get(store); },
               [this, answer, then = std::move(then)] {
                 --pending_;
                 then(std::move(**answer));
               });
  }
  // `then` on Qt's thread once what was asked before has been done.
  void afterAll(std::function<void()> then) {
    ++pending_;
    calls_.run([] {}, [this, then = std::move(then)] {
      --pending_;
      then();
    });
  }
  // Reads or writes are on their way.
  bool busy() const { return pending_ > 0; }

 private:
  PaneSettingsStore& store_;
  OffThreadCalls& calls_;
  int pending_ = 0;  // Qt's thread only
};

}  // namespace ha
