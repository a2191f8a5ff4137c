#pragma once
// The panel that asks the user to insert a removable medium: the volume model's text and a
// Cancel button in an application-modal dialog, shown and left to Qt's loop (no loop of its
// own). While it is up it polls the model every 50 ms, and closes once the model says the
// medium arrived or gave up, or when the user cancels; then it tells the model's
// continuation. Called from another thread, it opens on the application's thread and the
// caller goes on at once.
#include "pane/model/volume_specifier.h"

namespace ha {

// For VolumeSpecifier::setInsertionPrompt. Needs a running QApplication.
pane::VolumeSpecifier::InsertionPrompt insertionPromptPanel();

}  // namespace ha
