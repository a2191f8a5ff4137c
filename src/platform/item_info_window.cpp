// The item-information window of desktop_utilities.h: the file manager's properties window,
// asked for by file URI.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/desktop_utilities.h"
#include "platform/freedesktop_calls.h"

namespace {

// An absolute, normalised file URI; every byte outside the unreserved set percent-encoded.
std::string fileUri(std::string_view posixPath) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(posixPath), ec);
  const std::string normal = (ec ? std::filesystem::path(posixPath) : p).lexically_normal();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : normal) {
    const auto b = uint8_t(ch);
    if (std::isalnum(b) || std::strchr("/-._~", ch)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  return uri;
}

}  // namespace

void GU_ShowInfoInFinder(std::string_view posixPath) { ha::showItemPropertiesInFileManager(fileUri(posixPath)); }
