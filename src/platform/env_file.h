#pragma once
// Files of KEY=VALUE lines in the shell-compatible form that /etc/machine-info and
// /etc/os-release use: '#' starts a comment line; a value may be double-quoted (backslash
// escapes), single-quoted (literal) or bare (backslash escapes, ends at the first blank).
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// The value of the last assignment to `key`, or nothing when the file or the key is absent.
std::optional<std::string> readEnvFileValue(const std::string& path, std::string_view key);

}  // namespace ha
