/*
 * Finds a display text by key, in the bundle's table first and in a built-in English map second,
 * and puts a number into a text that has a placeholder.
 */
#include "pane/model/model_texts.h"

#include <map>

#include "platform/bundle.h"

namespace ha {

namespace {
const std::map<std::string_view, std::string_view>& builtInTexts() {
  static const std::map<std::string_view, std::string_view> texts = {
      {"INITIAL_FILE_KIND", "(none)"},
      {"SLINK_TO", "Symbolic link to "},
      {"ALIAS_TO", "Alias to "},
      {"SLINK_DESC", "Symbolic link"},
      {"ALIAS_DESC", "Alias"},
      {"DOC_KIND_FOLDER", "Folder"},
      {"UNKNOWN", "Unknown"},
      {"SINGLE_EA_PROP_SUMMARY", "1 extended attribute"},
      {"MULTI_EA_PROP_SUMMARY", "%d extended attributes"},
  };
  return texts;
}
}  // namespace

std::string modelText(std::string_view key) {
  std::string text = Bundle::main().localizedString(key, "VolumeModel");
  // A result equal to the key counts as not found, so a key in neither place comes back unchanged.
  if (text != key) return text;
  auto it = builtInTexts().find(key);
  return it != builtInTexts().end() ? std::string(it->second) : std::string(key);
}

std::string formatCount(const std::string& format, size_t count) {
  // The first placeholder found is replaced once: "%d extended attributes" with 3 gives "3
  // extended attributes".
  for (std::string_view placeholder : {"%d", "%ld", "%lu", "%@"}) {
    if (auto at = format.find(placeholder); at != std::string::npos)
      return format.substr(0, at) + std::to_string(count) + format.substr(at + placeholder.size());
  }
  return format;
}

}  // namespace ha
