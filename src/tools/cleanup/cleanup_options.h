#pragma once
// The cleanup tool's command line, "acd:lu:v:":
//   -a        every user of the directory service     -d path  the file list
//   -c        the user running the tool                 -v path  root of the list's machine-wide entries
//   -l        only the login items of the user running the tool (the tool runs itself so)
//   -u name   the named user
// -a, -c, -l and -u exclude each other: the first counts, each later one is logged and
// ignored. Any other letter counts as -c. A long option ("--name") is no letter: it is
// refused, and the tool then does nothing ("--help" and "--version" are answered before).
#include <optional>
#include <string>

namespace ha {

enum class CleanupUsers { None, All, Current, LoginItemsOnly, Named };

struct CleanupOptions {
  CleanupUsers users = CleanupUsers::None;
  std::string userName;                 // with Named
  std::optional<std::string> listPath;  // -d, when it is text
  std::string rootFolder = "/";         // -v
  std::string refusedLongOption;        // the first "--name" given, when one was
};

// The usage text of --help and of a refused command line.
inline constexpr const char* kCleanupUsage =
    "usage: HalvoAgentCleanupTool [-a | -c | -l | -u NAME] [-d FILE_LIST] [-v ROOT]\n"
    "  -a  every user   -c  the user running the tool   -u NAME  that user\n"
    "  -l  only the login items of the user running the tool\n"
    "  -d FILE_LIST  the files to delete   -v ROOT  root of the machine-wide entries (/)\n"
    "  --help, --version\n";

// Parses with getopt (which keeps its state: call once); logs what the tool ignores.
CleanupOptions parseCleanupOptions(int argc, char** argv);

}  // namespace ha
