/*
 * Forks a child that exchanges two paths in a loop while the parent carries on. They share one
 * anonymous mapping, through which the child reports its count and last errno and the parent asks
 * it to end. Stopping reaps the child before the count is read, so its parity is final.
 */
#include "support/swap_race.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace ha::test {

SwapRace::SwapRace(const std::filesystem::path& a, const std::filesystem::path& b, uid_t uid, Names names)
    : a_(a), b_(b) {
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  shared_ = new (mem) Shared;
  // Built before the fork, so the child need not allocate.
  const std::string pa = a.string(), pb = b.string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ != 0) return;
  // The child does only system calls: the parent may have had other threads when it forked.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no signal would come.
  if (::getppid() != parent) ::_exit(1);
  // The uid goes last: without root the groups could no longer be changed.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    shared_->failure.store(errno);
    ::_exit(2);
  }
  while (!shared_->stop.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, pa.c_str(), AT_FDCWD, pb.c_str(), RENAME_EXCHANGE) == 0) {
      shared_->swaps.fetch_add(1, std::memory_order_relaxed);
    } else if (errno != EBUSY && !(errno == ENOENT && names == Names::ComeAndGo)) {
      shared_->failure.store(errno);
    }
  }
  ::_exit(0);
}

uint64_t SwapRace::swaps() const {
  return shared_ ? shared_->swaps.load() : 0;
}

uint64_t SwapRace::stop() {
  if (stopped_ || !shared_) return final_;
  stopped_ = true;
  shared_->stop.store(true);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  final_ = shared_->swaps.load();
  // An exchange undoes itself: after 7 swaps an eighth restores the names, after 8 none is needed.
  if (final_ % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  return final_;
}

SwapRace::~SwapRace() {
  stop();
  if (shared_) ::munmap(shared_, sizeof(Shared));
}

}  // namespace ha::test
