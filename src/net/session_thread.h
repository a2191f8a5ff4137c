#pragma once
// The life of a session's threads: its command thread from its start (the listener starts
// it, command_listener.cpp), the hand-over to a new thread once it has logged in, the
// linger for a reclaim, and the end, which lets go of the session, its place in the
// registry and the listener, in that order.
#include "net/command_session.h"

class VLNCommandServerConnectionDelegateProtocol;

namespace ha {

class SessionThread {
 public:
  using Hold = CommandSession::Hold;
  // The body of a session's command thread.
  static void main(Hold hold);

 private:
  // The thread that serves a session once it is logged in, started by the thread that
  // served its login; takes `hold` over (it was made with new).
  static void loggedInMain(Hold* hold);
  // Serves the session on the calling thread until it ends, from its login on when
  // `loggedIn`; a thread that serves a login hands the session to a new thread.
  static void serveOnThisThread(Hold hold, bool loggedIn);
  // The session's end, once no reclaim can come any more.
  static void end(Hold hold);
};

}  // namespace ha
