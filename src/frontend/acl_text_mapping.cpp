#include "frontend/acl_text_mapping.h"

#include <string_view>
#include <vector>

#include "base/value.h"

namespace ha {

namespace {

// Splits at every separator, keeping empty pieces ("a\n" gives "a" and "").
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Rewrites one entry line in place; false when it stays as it is.
bool rewriteEntry(std::string& line, const ACLAccountMapping& users, const ACLAccountMapping& groups) {
  std::vector<std::string> fields = splitAll(line, ':');
  if (fields.size() < 4) return false;
  const ACLAccountMapping* kind = fields[0] == "user" ? &users : fields[0] == "group" ? &groups : nullptr;
  if (!kind) return false;
  // The ID field is read as the platform reads an int from text (sign, digits, saturating).
  uint32_t id = uint32_t(Value(fields[3]).intValue());
  bool performed = false;
  uint32_t mapped = kind->map(id, &performed);
  if (!performed) return false;
  fields[1] = kind->uuid(mapped);
  fields[2] = kind->name(mapped);
  fields[3] = std::to_string(int32_t(mapped));
  line = join(fields, ':');
  return true;
}

}  // namespace

std::string rewriteACLText(const std::string& text, const ACLAccountMapping& users, const ACLAccountMapping& groups) {
  std::vector<std::string> lines = splitAll(text, '\n');
  if (lines.size() < 2 || lines[0] != "!#acl 1") return text;
  bool changed = false;
  for (size_t i = 1; i < lines.size(); ++i) changed |= rewriteEntry(lines[i], users, groups);
  return changed ? join(lines, '\n') : text;
}

}  // namespace ha
