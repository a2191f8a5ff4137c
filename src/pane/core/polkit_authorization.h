#pragma once
// The lock of the settings application: whether this process holds the helper tool's
// right in polkit's eyes. Unlocking asks polkit about this very process (its pid, start
// time and uid) with user interaction allowed, so an authentication agent may ask the
// user; polkit then keeps the answer for a while (the action's "_keep" default), and the
// tool's own check of its caller passes without asking again.
//
// Without a system bus or polkit, root counts as unlocked and everyone else as locked.
#include <atomic>
#include <functional>
#include <string>

namespace ha {

class PolkitAuthorization {
 public:
  explicit PolkitAuthorization(std::string right);

  bool isUnlocked() const { return unlocked_; }
  // Asks with interaction unless unlocked: 0, -60005 (denied), -60006 (dismissed) or
  // -60008 (polkit cannot be asked: no system bus, no polkitd).
  int authorize();
  // Locks, and asks polkit to forget what it keeps for this process's session (logged
  // where polkit does not allow it: the kept answer then lasts until it expires).
  void deauthorize();
  // Asks without interaction; "no" locks. The owner calls it on its own timer.
  void updateStatus();

  // Called when the state changes.
  std::function<void()> didAuthorize;
  std::function<void()> didDeauthorize;

 private:
  [[nodiscard]] int ask(bool allowInteraction);
  void setUnlocked(bool unlocked);

  std::string right_;
  // Read by the thread of the tool's runs too (an open lock answers there at once).
  std::atomic<bool> unlocked_ = false;
};

}  // namespace ha
