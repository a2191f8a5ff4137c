/*
 * Chooses where a download is stored and under what name. The address gives the last path
 * component, which is split into base and extension, and each piece is reduced to a small set of
 * characters before it joins the path. Names get a random prefix, except in a folder marked as
 * chosen, where a readable name is kept and a number is added if it is taken. The temporary folder
 * is found separately and is not applied here.
 */
#include "pane/update/download_naming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>


namespace ha {
namespace {

bool safeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as a name already taken.
  return lstat(path.c_str(), &st) == 0;
}

// The last component of the address's path, without query or fragment.
std::string lastComponent(std::string_view address) {
  size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  size_t end = rest.find_first_of("?#");
  rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  rest = rest.substr(slash);
  return std::string(rest.substr(rest.rfind('/') + 1));
}

// Base and extension as the naming rule splits them; no extension when there is none that
// leaves a base.
std::pair<std::string, std::string> splitExtension(const std::string& component) {
  for (std::string_view compound : {".tar.gz", ".tar.xz", ".tar.bz2"})
    if (component.size() > compound.size() + 1 && component.ends_with(compound))
      return {component.substr(0, component.size() - compound.size()), std::string(compound.substr(1))};
  size_t dot = component.rfind('.');
  if (dot == std::string::npos) return {component, ""};
  std::string ext = component.substr(dot + 1);
  // Refuses a trailing dot ("file.") and a sole leading one: ".profile" has 7 characters after the
  // dot and 8 in all, so it stays whole.
  if (ext.empty() || ext.size() >= component.size() - 1) return {component, ""};
  return {component.substr(0, dot), ext};
}

std::string uniquePrefix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mutex;  // static: guards the process-wide generator below
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> g(mutex);
  std::string s = "dl_";
  for (int i = 0; i < 8; ++i) s += kLetters[random() % (sizeof kLetters - 1)];
  return s;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. "../x" becomes ".._x"
// and then "_._x": no separator, leading dot or leading dash survives, and the result is never
// empty.
std::string safeNameComponent(std::string_view text, size_t maxBytes) {
  std::string out;
  for (char c : text.substr(0, maxBytes)) out += safeByte(c) ? c : '_';
  if (out.empty()) return "_";
  if (out[0] == '.' || out[0] == '-') out[0] = '_';
  return out;
}

bool isSafeNameComponent(std::string_view text) { return !text.empty() && safeNameComponent(text) == text; }

std::string updateTemporaryFolder() {
  if (const char* runtime = secure_getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') return runtime;
  static std::once_flag once;
  static std::string folder;
  // Runs once per process, so later calls share the folder. If mkdtemp fails, the result stays
  // empty and is not tried again.
  std::call_once(once, [] {
    const char* tmp = secure_getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/halvoagent-update-XXXXXX";
    if (mkdtemp(pattern.data())) folder = pattern;  // mkdtemp makes it 0700
  });
  return folder;
}

std::string downloadFilePath(const DownloadName& n) {
  const std::string component = lastComponent(n.downloadAddress);
  const std::string version = safeNameComponent(n.version, 64);
  if (n.downloadAddress.empty()) return n.folder + "/" + uniquePrefix() + ".data";
  auto [base, ext] = splitExtension(component);
  // Here neither the version nor `chosenFolder` plays a part. An address ending in a slash has an
  // empty component, which becomes "_" after the prefix and its underscore.
  if (ext.empty()) return n.folder + "/" + uniquePrefix() + "_" + safeNameComponent(component, 200);
  // The limits keep a prefixed name at 11 + 1 + 120 + 2 + 64 + 1 + 16 = 215 bytes at most, below
  // Linux's usual 255.
  ext = safeNameComponent(ext, 16);
  base = safeNameComponent(base, 120);
  if (!n.chosenFolder) return n.folder + "/" + uniquePrefix() + "_" + base + "_v" + version + "." + ext;
  std::string path = n.folder + "/" + base + "_v" + version + "." + ext;
  // If "App_v1.2.zip" exists, "App_v1.2-1.zip" is tried, then "-2", until a name is free.
  for (int i = 1; exists(path); ++i) path = n.folder + "/" + base + "_v" + version + "-" + std::to_string(i) + "." + ext;
  return path;
}

}  // namespace ha
