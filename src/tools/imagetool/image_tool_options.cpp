/*
 * Parses the attach command in one pass from left to right: the options before the image, the
 * image, then the options after it. Each side has its own list, so -readonly before the image is
 * refused, and so is -stdinpass after it. The first mistake ends the parse with its reason.
 */
#include "tools/imagetool/image_tool_options.h"

namespace ha::imagetool {

std::optional<AttachOptions> parseAttachOptions(const std::vector<std::string>& args, std::string* why) {
  auto fail = [&](std::string reason) {
    *why = std::move(reason);
    return std::nullopt;
  };
  if (args.empty()) return fail("a command is needed");
  if (args[0] != "attach") return fail("unknown argument " + args[0]);
  AttachOptions options;
  size_t i = 1;
  bool plist = false;
  // The first word without a dash ends this loop and becomes the image, so a file named "-a" has
  // to be given as "./-a".
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "-stdinpass")
      options.passwordOnInput = true;
    else if (args[i] == "-plist")
      plist = true;
    else
      return fail("unknown option before the image: " + args[i]);
  }
  if (!plist) return fail("-plist is required");
  if (i >= args.size()) return fail("no image");
  options.image = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-readonly") {
      options.readOnly = true;
    } else if (a == "-nobrowse" || a == "-noverify" || a == "-noautofsck") {
      // Nothing to do here: no browser to hide from, nothing verified or checked at attach.
    } else if (a == "-mountpoint" || a == "-mountroot") {
      if (i + 1 >= args.size()) return fail(a + " needs a folder");
      (a == "-mountpoint" ? options.mountPoint : options.mountRoot) = args[++i];
    } else {
      return fail("option not allowed: " + a);
    }
  }
  return options;
}

}  // namespace ha::imagetool
