#pragma once
// The progress panel of a long VLInputStream read: the file's name, a progress bar and a
// cancel button, shown application-modal. The stream drives it from the reading thread;
// the panel shows what it is told on Qt's thread, at its loop's next turn, and never turns
// that loop itself: a read on Qt's thread leaves the panel as it is until the read returns,
// so a long read belongs on a thread of its own.
#include <memory>

#include "pane/model/vl_input_stream.h"

namespace ha {

// A factory for VLInputStream::setPanelFactory. Needs a running QApplication.
VLInputStream::PanelFactory inputStreamPanelFactory();

}  // namespace ha
