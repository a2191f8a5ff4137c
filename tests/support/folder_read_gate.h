#pragma once
// A gate on one folder's opens and reads (the kernel's fanotify permission events), so that a
// test can keep another process's walk of a tree running for as long as it needs: while the
// gate is closed, that process's threads wait in open() or getdents() on the folder until the
// test opens it again. Everyone else, and everyone while the gate is open, passes at once.
// Needs root.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ha::test {

class FolderReadGate {
 public:
  // Open at first; `held` is the process (all its threads) that a closed gate holds.
  FolderReadGate(const std::string& folder, pid_t held);
  // Lets everything held pass.
  ~FolderReadGate();
  FolderReadGate(const FolderReadGate&) = delete;
  FolderReadGate& operator=(const FolderReadGate&) = delete;

  // False when the system refused the watch (not root, or no permission events).
  bool ready() const { return ready_; }
  void close();
  // Lets what is held pass, and everything after it.
  void open();
  // True once the process waits at the closed gate, within `seconds`.
  bool waitUntilHolding(double seconds);

 private:
  void answer(int eventFd);
  void run();

  pid_t held_;
  int fanotify_ = -1;
  int wake_ = -1;  // eventfd that ends run()
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable holding_;
  bool closed_ = false;
  std::vector<int> waiting_;  // the held events' file descriptors, unanswered
  std::thread reader_;
};

}  // namespace ha::test
