#pragma once
// A private dbus-daemon for one test process; DBUS_SYSTEM_BUS_ADDRESS points at it while
// the object lives.
#include <sys/types.h>

#include <string>

namespace ha::test {

class PrivateDBus {
 public:
  PrivateDBus();
  ~PrivateDBus();
  PrivateDBus(const PrivateDBus&) = delete;
  PrivateDBus& operator=(const PrivateDBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace ha::test
