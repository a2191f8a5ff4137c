#pragma once
// The two desktop services the base utilities reach over D-Bus: logind's inhibitor locks
// (system bus) and the file manager's item-properties window (session bus). Both answer
// "not available" quickly when the service or the bus is missing.
#include <string>

namespace ha {

// A logind inhibitor lock in block mode; what is "sleep", "idle", ... Returns the lock's
// descriptor (close-on-exec; closing it releases the lock), or -1 when logind cannot be
// reached or refuses.
int takeInhibitorLock(const char* what, const char* who, const char* why);

// Asks the user's file manager to show the properties of the item at a file URI. Fire and
// forget: nothing happens without a session bus or a file manager on it.
void showItemPropertiesInFileManager(const std::string& fileUri);

}  // namespace ha
