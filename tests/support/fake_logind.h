#pragma once
// A stand-in for logind's inhibitor locks on a private bus (support/private_dbus.h): it
// answers org.freedesktop.login1.Manager.Inhibit with one end of a pipe, records each
// request, and tells which locks their holders have let go (the holder closed its end).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace ha::test {

class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int readEnd = -1;  // ours: hangs up when the holder lets the lock go
  };

  // Serves on the bus at `busAddress` from a thread of its own.
  explicit FakeLogind(const std::string& busAddress);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  bool ok() const { return bus_ != nullptr; }

  // Inhibit calls for this kind ("sleep", "idle", ...) are refused from now on.
  void refuse(const std::string& what);
  // Every Inhibit call so far, in order.
  std::vector<Inhibit> inhibits();
  // Whether the holder of the i-th lock has let it go, waiting up to `waitMs` for it.
  bool released(size_t i, int waitMs);
  // Waits up to `seconds` for the number of Inhibit calls to reach `n`.
  bool waitForInhibits(size_t n, double seconds);

 private:
  static int onInhibit(void* message, void* self, void* error);
  friend struct FakeLogindVtable;

  sd_bus* bus_ = nullptr;
  std::thread serving_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Inhibit> inhibits_;
  std::vector<std::string> refused_;
};

}  // namespace ha::test
