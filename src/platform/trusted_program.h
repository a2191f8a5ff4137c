#pragma once
// Programs the administrator put in place for the agent to run as root (hooks): only a
// regular file owned by root that neither its group nor others may write counts, so that no
// other user can make the agent run code of theirs.
#include <string>

namespace ha {

// True when `path` (not followed when it is a link) is such a file; else false with the
// reason in *why.
bool isTrustedRootProgram(const std::string& path, std::string* why = nullptr);

}  // namespace ha
