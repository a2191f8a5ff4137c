/*
 * Answers the two arguments common to the programs and words the complaint about a command line
 * that makes no sense; the answer ends the process, while the complaint leaves the ending to its
 * caller.
 */
#include "platform/command_line.h"


#include <cstdio>
#include <cstdlib>
#include <string>

namespace ha {

// Set for this file alone by src/CMakeLists.txt from the information list.
const char* productVersion() { return HA_PRODUCT_VERSION; }

void answerHelpOrVersion(int argc, char** argv, std::string_view program, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Whatever follows "--" is an operand, even the text "--help".
    if (arg == "--") return;
    std::string text;
    if (arg == "--help")
      text = usage;
    else if (arg == "--version")
      text = std::string(program) + " " + productVersion() + "\n";
    else
      continue;
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed before exiting, so that buffered text that cannot be written gives status 1.
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
}

int usageError(std::string_view program, std::string_view usage, std::string_view why) {
  std::string text = std::string(program) + ": " + std::string(why) + "\n" + std::string(usage);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kUsageErrorStatus;
}

}  // namespace ha
