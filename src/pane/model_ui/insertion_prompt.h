#pragma once
// The panel that asks the user to insert a removable medium: the volume model's text and a
// Cancel button in an application-modal dialog. While it is up it polls the model every
// 50 ms, and closes once the model says the medium arrived or gave up, or when the user
// cancels. Called from another thread, it runs on the application's thread and the caller
// waits for it.
#include "pane/model/volume_specifier.h"

namespace ha {

// For VolumeSpecifier::setInsertionPrompt. Needs a running QApplication.
pane::VolumeSpecifier::InsertionPrompt insertionPromptPanel();

}  // namespace ha
