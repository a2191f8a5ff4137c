#pragma once
// polkit for one sandbox (support/helper_sandbox.h): the product's actions and the test's
// rules installed into the overlaid system folders, a system bus at its usual address and
// polkitd on it. Lives inside a HelperSandbox.
#include <sys/types.h>

#include <string>

namespace ha::test {

class PolkitService {
 public:
  // `rules`: the body of a polkit rules file (JavaScript).
  explicit PolkitService(const std::string& rules);
  ~PolkitService();
  PolkitService(const PolkitService&) = delete;
  PolkitService& operator=(const PolkitService&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // Ends polkitd; the bus stays.
  void stopAuthority();

 private:
  bool fail(std::string text);
  pid_t bus_ = -1;
  pid_t authority_ = -1;
  bool ready_ = false;
  std::string error_;
};

// A rules file that answers `result` (a polkit.Result name: YES, NO, AUTH_ADMIN ...) for
// every action of the product.
std::string polkitRulesAnswering(const std::string& result);

}  // namespace ha::test
