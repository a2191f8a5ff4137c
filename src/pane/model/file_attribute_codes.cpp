/*
 * Splits and joins path strings by their text alone and shortens long texts to a fixed-size
 * digest. Trailing slashes are dropped before a path is split, so "/a/b/" and "/a/b" give the same
 * parts.
 */
#include "pane/model/file_attribute_codes.h"

#include "base/general_cipher.h"

namespace ha::fileattr {

namespace {
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

std::string deletingLastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  // Trims again for doubled slashes: "/a//b" is cut to "/a/" and gives "/a".
  return std::string(withoutTrailingSlashes(path.substr(0, slash)));
}

std::string lastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string appendingPathComponent(std::string_view folder, std::string_view name) {
  std::string out(withoutTrailingSlashes(folder));
  // An empty folder gets no slash, so the name stays relative.
  if (!out.empty() && out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

Bytes textDigest(std::string_view text) {
  if (text.size() <= 20) return Bytes(text.begin(), text.end());
  auto digest = VLBGeneralCipher::hashData({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                           VLBGeneralCipher::kSchemeSHA1);
  // A hash that cannot be made gives empty bytes.
  return digest.value_or(Bytes{});
}

}  // namespace ha::fileattr
