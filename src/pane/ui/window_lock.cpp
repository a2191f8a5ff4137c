/*
 * Ties the padlock button to the lock: a click closes an open lock or tries to open a closed one,
 * and a failed try ends in an alert. A timer has the lock check its state regularly. The lock
 * reports changes through the two callbacks set here, so the button is redrawn only when showState
 * is called.
 */
#include "pane/ui/window_lock.h"

#include <QPushButton>

#include "helper/helper_errors.h"
#include "pane/ui/padlock_icon.h"
#include "pane/ui/window_sheets.h"

namespace ha {

WindowLock::WindowLock(PaneLock& lock, QPushButton* button, WindowSheets& sheets,
                       std::function<std::string(const char*)> text, int statusMilliseconds,
                       std::function<void()> changed)
    : lock_(lock), button_(button), sheets_(sheets), text_(std::move(text)) {
  lock_.didAuthorize = changed;
  lock_.didDeauthorize = changed;
  QObject::connect(&statusTimer_, &QTimer::timeout, this, [this] { lock_.updateStatus(); });
  statusTimer_.start(statusMilliseconds);
  QObject::connect(button_, &QPushButton::clicked, this, [this] {
    // A result of 0 needs no message; any other value is the reason for the failure and picks the
    // alert's text.
    if (lock_.isAuthenticated())
      lock_.deauthorize();
    else if (const int result = lock_.authorize())
      showUnlockFailure(result);
  });
}

// The lock is only referenced and may live on, so it must not keep callbacks into the window. The
// timer and button connections end with this object.
WindowLock::~WindowLock() {
  lock_.didAuthorize = nullptr;
  lock_.didDeauthorize = nullptr;
}

void WindowLock::showState(bool readableWhileLocked) {
  const bool authorized = lock_.isAuthenticated();
  const char* key = authorized             ? "LOCK_TO_PREVENT_CHANGES"
                    : readableWhileLocked ? "LOCK_TO_MAKE_CHANGES"
                                           : "LOCK_TO_SEE_AND_MAKE_CHANGES";
  button_->setText(QString::fromStdString(text_(key)));
  button_->setIcon(padlockIcon(authorized));
}

// Whatever kept the lock closed, the user reads what failed and what to do.
void WindowLock::showUnlockFailure(int result) {
  const char* key = result == kHelperAuthorizationUnreachable ? "UNLOCK_FAILED_NO_POLKIT_MSG"
                    : result == kHelperAuthorizationCanceled  ? "UNLOCK_FAILED_DISMISSED_MSG"
                                                              : "UNLOCK_FAILED_REFUSED_MSG";
  sheets_.showTextAlert(QString::fromStdString(text_("UNLOCK_FAILED_TITLE")), QString::fromStdString(text_(key)));
}

}  // namespace ha
