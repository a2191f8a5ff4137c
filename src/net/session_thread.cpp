// The life of a session's threads (session_thread.h).
#include "net/session_thread.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/console_log.h"
#include "base/thread_stack.h"
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "net/lingering_sessions.h"

namespace ha {

void SessionThread::main(Hold hold) {
  CommandSession& session = hold.self->session();
  session.becomeThread();
  session.parent_ = hold.parent;
  session.clock_.note();
  server::callDelegate(session.server_, &VLNCommandServerConnectionDelegateProtocol::commandSessionIsStartingOnConnection,
                       "starting command session");
  serveOnThisThread(std::move(hold), false);
}

void SessionThread::serveOnThisThread(Hold hold, bool loggedIn) {
  using ServedUntil = CommandSession::ServedUntil;
  ServedUntil served = hold.self->session().serve(!loggedIn);
  if (served == ServedUntil::LoggedIn) {
    // The login is the deepest a session goes before it mostly waits, and the blocks it
    // freed stay in this thread's own cache of the allocator, out of every other thread's
    // reach. A new thread starts with neither; this one ends, and its cache goes back.
    // The hold moves to the new thread whole: this one keeps no owner of the session,
    // which must not outlive the session's end on the new thread.
    hold.self->releaseIdleInputBuffer();
    auto handed = std::make_unique<Hold>(std::move(hold));
    try {
      std::thread(loggedInMain, handed.get()).detach();
      handed.release();  // the new thread owns it
      return;
    } catch (const std::system_error& e) {
      logError("Could not start the logged-in thread for connection: %s (%s); the login's thread goes on",
               handed->self->identifier().c_str(), e.what());
    }
    hold = std::move(*handed);
    releaseUnusedStack();
    served = hold.self->session().serve(false);
  }
  if (served == ServedUntil::Error) {
    // The session waits for a reclaim without this thread: the keeper ends it.
    auto held = std::make_shared<Hold>(hold);
    CommandSession* session = &hold.self->session();
    if (lingering::keep([session] { return session->lingerRemaining(); }, [held] { end(std::move(*held)); })) return;
    session->linger_.sleep([session] { return session->lingerRemaining(); });
  }
  end(std::move(hold));
}

void SessionThread::loggedInMain(Hold* hold) {
  std::unique_ptr<Hold> owned(hold);
  owned->self->session().becomeThread();
  // A stack that an ended thread left to this one may still hold pages that thread touched.
  releaseUnusedStack();
  serveOnThisThread(std::move(*owned), true);
}

void SessionThread::end(Hold hold) {
  CommandSession& session = hold.self->session();
  session.shouldStop_ = true;
  server::callDelegate(session.server_, &VLNCommandServerConnectionDelegateProtocol::commandSessionIsStoppingOnConnection,
                       "stoping command session");
  session.clock_.clear();
  session.reclaim_.dropResult();
  session.preLoginPlace_.release();
  session.running_ = false;
  auto listener = hold.parent.lock();
  if (listener && listener->listener_) listener->listener_->remove(hold.self.get());
  // The thread's ownership ends; the socket closes with the last owner, maybe right here.
  hold.self.reset();
  --hold.liveThreads->count;
  // Last: releasing the listener may destroy it, which waits for threads that have not left.
  listener.reset();
}

}  // namespace ha
