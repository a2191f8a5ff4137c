#pragma once
// Finding and checking the installed helper tool before a request runs in it. The package
// installs the tool setuid root in the helper-tool folder and its template (the same bytes,
// not setuid) in the programs folder; a caller never installs anything itself.
#include <string>

namespace ha {

inline constexpr const char* kHelperToolName = "HalvoAgentTool";
inline constexpr const char* kHelperToolTemplateName = "HSAToolTemplate";

inline constexpr int kHelperToolMissing = -43;

enum class HelperToolState {
  Valid,       // root's, setuid, the template's bytes
  Unrepaired,  // root's, the template's bytes, mode 0555 or 0755: it repairs itself when run
  Invalid,     // anything else: never run
};

// The state of the tool at `toolPath` compared with `templatePath`; the reason for Invalid
// in *why. Every folder above the tool must be root's alone.
HelperToolState checkHelperTool(const std::string& templatePath, const std::string& toolPath, std::string* why);

// Whether the folder's volume cannot carry a setuid root file: mounted nosuid, or a type
// without owners (FAT, exFAT, NTFS).
bool folderIgnoresSetuidOrOwnership(const std::string& folder);

// The tool to run: 0 and its path in *toolPath; 5370 when its folder cannot hold a setuid
// tool (checked first); -43 when it is missing; 5361 (logged) when it is not one to trust.
int MoreSecCopyHelperToolURLAndCheck(std::string* toolPath);
// The same with explicit places (tests).
int MoreSecCopyHelperToolURLAndCheck(const std::string& templatePath, const std::string& toolPath,
                                     std::string* checkedPath);

}  // namespace ha
