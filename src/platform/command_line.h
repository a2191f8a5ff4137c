#pragma once
// What every program does with its command line first: "--help" prints the usage on
// standard output and "--version" the product's version, and the program then ends with
// status 0 having done nothing else. Programs check for them before they read any other
// argument, so neither can be taken for an option or an operand of theirs.
#include <string_view>

namespace ha {

// The product's version ("1.9.7"): the one the agent reports to its clients.
const char* productVersion();

// Ends the process (status 0) when "--help" or "--version" is among the arguments before a
// "--"; returns otherwise. `usage` is the full text, ending with a newline.
void answerHelpOrVersion(int argc, char** argv, std::string_view program, std::string_view usage);

// A command line the program does not understand: `why`, then the usage, on standard error.
// Returns the status to end with (2).
int usageError(std::string_view program, std::string_view usage, std::string_view why);
inline constexpr int kUsageErrorStatus = 2;

}  // namespace ha
