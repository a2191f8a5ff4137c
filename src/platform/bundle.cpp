/*
 * Loads property lists from the resources folder on demand and keeps them for the life of the
 * Bundle. One mutex guards both the information list and the string tables, and it is held while a
 * file is read. A file that cannot be read becomes an empty dictionary, so lookups fall through to
 * their missing-value results.
 */
#include "platform/bundle.h"

#include <sys/stat.h>

#include "base/console_log.h"
#include "base/plist.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

constexpr size_t kMaxResourceBytes = size_t(4) << 20;

Value::Dictionary readDictionary(const std::string& path) {
  struct stat st;
  // A file that cannot be found is not logged; only one that exists but does not parse to a
  // dictionary is.
  if (::stat(path.c_str(), &st) != 0) return {};
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxResourceBytes;
  std::string why;
  auto v = readPropertyListFile(path, &why, nullptr, limits);
  if (!v || !v->isDictionary()) {
    logError("Bundle: cannot read %s%s%s", path.c_str(), why.empty() ? "" : ": ", why.c_str());
    return {};
  }
  return std::move(v->dictionaryValue());
}

}  // namespace

Bundle::Bundle(std::string resourcesFolder) : folder_(std::move(resourcesFolder)) {}

Bundle& Bundle::main() {
  static Bundle* bundle = new Bundle(SystemPaths::get(SystemPath::ResourcesDir));
  return *bundle;
}

std::optional<std::string> Bundle::pathForResource(std::string_view fileName) const {
  // Plain file names only: a slash or a leading dot could lead out of the folder.
  if (fileName.empty() || fileName.find('/') != std::string_view::npos || fileName.front() == '.') return std::nullopt;
  std::string path = folder_ + "/" + std::string(fileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<Value> Bundle::infoValue(std::string_view key) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!info_) info_ = readDictionary(folder_ + "/Info.plist");
  auto it = info_->find(key);
  if (it == info_->end()) return std::nullopt;
  return it->second;
}

std::string Bundle::localizedString(std::string_view key, std::string_view table) {
  std::lock_guard<std::mutex> g(mutex_);
  auto t = tables_.find(table);
  if (t == tables_.end()) {
    std::string path = folder_ + "/" + kLanguage + ".lproj/" + std::string(table) + ".plist";
    // An empty result is cached too, so a missing table is looked for once and a file added later
    // goes unnoticed.
    t = tables_.emplace(std::string(table), readDictionary(path)).first;
  }
  auto it = t->second.find(key);
  if (it == t->second.end() || !it->second.isString()) return std::string(key);
  return it->second.stringValue();
}

// Arguments are copied in without being scanned, so a "%@" inside one stays as it is. "%@ of %@
// (100%%)" with the single argument "3" gives "3 of  (100%)".
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        if (next < arguments.size()) out += arguments[next];
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // A lone "%", at the end or before another character, is kept as text.
    out += format[i];
  }
  return out;
}

}  // namespace ha
