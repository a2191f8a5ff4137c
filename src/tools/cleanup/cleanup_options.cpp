#include "tools/cleanup/cleanup_options.h"

#include <getopt.h>

#include "base/console_log.h"
#include "base/utf8.h"

namespace ha {

CleanupOptions parseCleanupOptions(int argc, char** argv) {
  CleanupOptions options;
  bool userChosen = false;
  auto chooseUsers = [&](CleanupUsers users, int letter, const char* name) {
    if (userChosen) {
      logError("Multiple mutually-exclusive options specified.  Option -%c ignored.", letter);
      return;
    }
    userChosen = true;
    options.users = users;
    if (name) options.userName = name;
  };
  opterr = 0;  // an unknown letter is an option of its own here, not a mistake
  // No long option is known: getopt_long reports each one (optopt 0) instead of reading
  // "--help" as the letters -, h, e, l and p.
  static const option kNoLongOptions[] = {{nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "acd:lu:v:", kNoLongOptions, nullptr)) != -1;) {
    if (c == '?' && optopt == 0) {
      if (options.refusedLongOption.empty()) options.refusedLongOption = argv[optind - 1];
      continue;
    }
    switch (c) {
      case 'a':
        chooseUsers(CleanupUsers::All, c, nullptr);
        break;
      case 'l':
        chooseUsers(CleanupUsers::LoginItemsOnly, c, nullptr);
        break;
      case 'u':
        chooseUsers(CleanupUsers::Named, c, optarg);
        break;
      case 'd':
        if (isValidUtf8(optarg))
          options.listPath = optarg;
        else
          logError("No plist file specified!!");
        break;
      case 'v':
        options.rootFolder = optarg;
        break;
      case 'c':
        chooseUsers(CleanupUsers::Current, c, nullptr);
        break;
      default:  // another letter (or one missing its argument) counts as -c
        chooseUsers(CleanupUsers::Current, optopt ? optopt : '?', nullptr);
        break;
    }
  }
  return options;
}

}  // namespace ha
