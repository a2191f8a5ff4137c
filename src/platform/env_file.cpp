/*
 * Looks up one key in a file of KEY=VALUE lines by scanning every line; the value of a matching
 * line is trimmed at its end and then unquoted.
 */
#include "platform/env_file.h"

#include <fstream>

namespace ha {
namespace {

// The value part of one line, unquoted.
std::string unquoteEnvValue(std::string_view raw) {
  // Quoted and bare pieces that touch are joined into one value: a"b c"'d' gives ab cd.
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {  // literal up to the closing quote
      size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) close = raw.size();
      out.append(raw.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        // The backslash goes and the next character stays, so an escaped quote does not end the
        // piece.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out += raw[i];
      }
      ++i;
    } else if (c == ' ' || c == '\t') {
      break;  // a bare value ends at the first blank
    } else {
      if (c == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> readEnvFileValue(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || l.substr(0, eq) != key) continue;
    std::string_view value = l.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    // Reading goes on to the end so that the last assignment wins; KEY= gives an empty string, not
    // nothing.
    found = unquoteEnvValue(value);
  }
  return found;
}

}  // namespace ha
