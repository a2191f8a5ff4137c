/*
 * Decides whether the installed tool may be run. The folder's volume is judged first, then whether
 * the tool exists, and last its owner, mode, folder chain and contents against the template. The
 * first failing test supplies the reason, which is logged where the path would have been handed
 * out.
 */
#include "helper/helper_tool_location.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/console_log.h"
#include "base/general_utilities.h"
#include "base/unique_fd.h"
#include "helper/helper_errors.h"
#include "helper/root_only_path.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

// File-system types that keep no owners or mode bits of their own.
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kFuseblkMagic = 0x65735546;  // ntfs-3g and other FUSE volumes

HelperToolState invalidTool(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return HelperToolState::Invalid;
}

}  // namespace

bool folderIgnoresSetuidOrOwnership(const std::string& folder) {
  struct statvfs vfs;
  struct statfs fs;
  // A folder that cannot be examined answers false, so a missing folder goes on to be reported as
  // a missing tool.
  if (statvfs(folder.c_str(), &vfs) != 0 || statfs(folder.c_str(), &fs) != 0) return false;
  if (vfs.f_flag & ST_NOSUID) return true;
  long type = long(fs.f_type);
  return type == MSDOS_SUPER_MAGIC || type == kExfatMagic || type == kNtfsMagic || type == kFuseblkMagic;
}

HelperToolState checkHelperTool(const std::string& templatePath, const std::string& toolPath, std::string* why) {
  // O_NOFOLLOW refuses a link in the last place, and O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the next test then rejects.
  UniqueFd fd(open(toolPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return invalidTool(why, "cannot open the tool: " + std::string(strerror(errno)));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return invalidTool(why, "the tool is not a regular file");
  if (st.st_uid != 0) return invalidTool(why, "the tool is not owned by root");
  // The mask keeps the setuid, setgid and sticky bits, so 06555 or 04755 is refused as well.
  mode_t mode = st.st_mode & 07777;
  if (mode != 04555 && mode != 0555 && mode != 0755) return invalidTool(why, "the tool's mode is not the installed one");
  std::string chainWhy;
  if (!isRootOnlyFolderChain(toolPath, &chainWhy)) return invalidTool(why, chainWhy);
  // Going through the descriptor compares the bytes of the very inode whose owner and mode were
  // checked, even if the path has been renamed over since.
  std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  if (!GU_FileContentsAreEqual(templatePath.c_str(), opened.c_str()))
    return invalidTool(why, "the tool's contents differ from its template");
  return mode == 04555 ? HelperToolState::Valid : HelperToolState::Unrepaired;
}

int MoreSecCopyHelperToolURLAndCheck(const std::string& templatePath, const std::string& toolPath,
                                     std::string* checkedPath) {
  // For "/tool" the last slash is at 0 and the folder comes out empty, which stands for "/" below.
  std::string folder = toolPath.substr(0, toolPath.rfind('/'));
  if (folderIgnoresSetuidOrOwnership(folder.empty() ? "/" : folder)) return kHelperFolderIgnoresOwnership;
  struct stat st;
  // Other lstat errors fall through, and the open in checkHelperTool then gives their reason.
  if (lstat(toolPath.c_str(), &st) != 0 && errno == ENOENT) return kHelperToolMissing;
  std::string why;
  // Unrepaired passes here and yields a path just as Valid does.
  if (checkHelperTool(templatePath, toolPath, &why) == HelperToolState::Invalid) {
    logError("Helper tool %s refused: %s", toolPath.c_str(), why.c_str());
    return kHelperToolExitStatus1;
  }
  *checkedPath = toolPath;
  return 0;
}

int MoreSecCopyHelperToolURLAndCheck(std::string* toolPath) {
  return MoreSecCopyHelperToolURLAndCheck(
      SystemPaths::get(SystemPath::ProgramsDir) + "/" + kHelperToolTemplateName,
      SystemPaths::get(SystemPath::HelperToolDir) + "/" + kHelperToolName, toolPath);
}

}  // namespace ha
