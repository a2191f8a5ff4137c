#pragma once
// The settings application and the monitor take no options of their own, only Qt's. They
// check their command line before they make their QApplication, which without a display
// aborts: a wrong option then gets its usage and status 2 whether or not a display is there.
#include <string>

namespace ha {

// What is wrong with the first argument that is not one of Qt's options (with its value
// where it takes one): "unknown argument -x", "-display needs a value"; "" when every
// argument is Qt's.
std::string argumentQtDoesNotTake(int argc, char** argv);

}  // namespace ha
