#pragma once
// The progress panel of a long VLInputStream read: the file's name, a progress bar and a
// cancel button, shown application-modal. Each runOnce() handles the events pending, so
// the panel stays live between reads on the same thread.
#include <memory>

#include "pane/model/vl_input_stream.h"

namespace ha {

// A factory for VLInputStream::setPanelFactory. Needs a running QApplication.
VLInputStream::PanelFactory inputStreamPanelFactory();

}  // namespace ha
