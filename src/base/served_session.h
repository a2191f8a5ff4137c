#pragma once
// The session whose request a thread is serving. Work done on its behalf that may last
// (waiting for a threaded command, decoding a large request) asks now and then whether the
// session has ended, and stops early when it has: nobody is left to read its answer.
#include <functional>

namespace ha {

// While it lives, the calling thread serves the session that `ended` describes. Scopes nest:
// the innermost one answers.
class ServedSessionScope {
 public:
  explicit ServedSessionScope(std::function<bool()> ended);
  ~ServedSessionScope();
  ServedSessionScope(const ServedSessionScope&) = delete;
  ServedSessionScope& operator=(const ServedSessionScope&) = delete;

 private:
  std::function<bool()> ended_;
  ServedSessionScope* outer_;
  friend bool servedSessionEnded();
};

// Whether the session the calling thread serves has ended; false on a thread that serves none.
bool servedSessionEnded();

}  // namespace ha
