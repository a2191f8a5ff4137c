#pragma once
// A local user racing the agent: a child process, running as an ordinary user ("nobody" by
// default), that swaps two names with renameat2(RENAME_EXCHANGE) in a tight loop until it is
// stopped. The agent runs as root over trees such a user owns, so every operation that looks a
// path up more than once can be sent elsewhere by it; tests run an operation many times while
// this runs and then check that nothing outside the named item changed (tree_snapshot.h).
//
// Both names must exist, and the folders that hold them must be writable by the racing user;
// with Names::ComeAndGo a name may be missing (one the operation makes), and the child tries
// again until it is there.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace ha::test {

class SwapRace {
 public:
  enum class Names { Stay, ComeAndGo };
  SwapRace(const std::filesystem::path& a, const std::filesystem::path& b, uid_t uid = 65534,
           Names names = Names::Stay);
  ~SwapRace();
  SwapRace(const SwapRace&) = delete;
  SwapRace& operator=(const SwapRace&) = delete;

  // Whether the child runs (false when fork failed or it could not take the user's identity).
  bool started() const { return pid_ > 0; }
  // The errno of the child's last failure (0: none): a refused identity or a refused swap.
  int childError() const { return shared_ ? shared_->failure.load() : 0; }
  // How many swaps the child has made so far.
  uint64_t swaps() const;
  // Ends the loop and waits for the child; afterwards each name holds what it held at the
  // start again (one more swap, as root, when the count was odd). Returns the number of swaps.
  uint64_t stop();

 private:
  struct Shared {
    std::atomic<uint64_t> swaps{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failure{0};
  };
  std::filesystem::path a_, b_;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  bool stopped_ = false;
  uint64_t final_ = 0;
};

}  // namespace ha::test
