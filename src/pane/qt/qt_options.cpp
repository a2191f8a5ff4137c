/*
 * Walks the command line as option names, with or without a value, checks them against two tables
 * and returns a message for the first argument that fits neither.
 */
#include "pane/qt/qt_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace ha {
namespace {

// QGuiApplication's and QApplication's options (Qt 6), each also written with "--".
constexpr std::string_view kWithValue[] = {
    "platform",     "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "geometry",           "title",         "icon",   "display",         "name",
    "style",        "stylesheet",         "session",
};
constexpr std::string_view kAlone[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

bool among(std::string_view name, const std::string_view* begin, const std::string_view* end) {
  return std::find(begin, end, name) != end;
}

}  // namespace

std::string argumentQtDoesNotTake(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return "unknown argument " + std::string(arg);
    // Strips one or two dashes, so "-style" and "--style" both look up "style".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.rfind("qmljsdebugger=", 0) == 0) continue;
    const size_t equals = name.find('=');
    if (among(name.substr(0, equals), std::begin(kWithValue), std::end(kWithValue))) {
      // Without "=" the next argument is consumed as the value, whatever it looks like: "-display
      // :0" skips ":0", while "-display" at the end is reported. "-display=:0" carries its value
      // already.
      if (equals == std::string_view::npos && ++i >= argc) return std::string(arg) + " needs a value";
      continue;
    }
    // These take no value, so "-reverse=1" is reported as unknown.
    if (equals == std::string_view::npos && among(name, std::begin(kAlone), std::end(kAlone))) continue;
    return "unknown argument " + std::string(arg);
  }
  return {};
}

}  // namespace ha
