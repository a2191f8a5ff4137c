/*
 * Links each thread's scopes into a stack through outer_, so they must be destroyed on their own
 * thread, in reverse order.
 */
#include "base/served_session.h"

#include <utility>

namespace ha {

namespace {
thread_local ServedSessionScope* tCurrent = nullptr;
}

ServedSessionScope::ServedSessionScope(std::function<bool()> ended) : ended_(std::move(ended)), outer_(tCurrent) {
  tCurrent = this;
}

ServedSessionScope::~ServedSessionScope() { tCurrent = outer_; }

bool servedSessionEnded() { return tCurrent && tCurrent->ended_ && tCurrent->ended_(); }

}  // namespace ha
