/*
 * Attaches a disk image by running the image tool as a child process and reading the property list
 * it prints. The command line is built first, then the password is written to the child's input,
 * its output and exit status are collected, and the first mount point found becomes the answer. A
 * missing image path or an argument that is not a string gives nothing and leaves 0, without the
 * tool being started.
 */
#include "filemanager/ops/disk_images.h"

#include <filesystem>
#include <vector>

#include "base/console_log.h"
#include "base/plist.h"
#include "base/string_additions.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

constexpr int32_t kNoMountPoint = 8;  // ENOEXEC, as the platform answers it

std::optional<std::string> firstMountPoint(const std::string& output) {
  const std::string text = parsablePlist(output);
  auto answer = parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!answer || !answer->isDictionary()) return std::nullopt;
  const Value* entities = answer->find("system-entities");
  if (!entities || !entities->isArray()) return std::nullopt;
  for (const Value& entity : entities->arrayValue()) {
    const Value* at = entity.isDictionary() ? entity.find("mount-point") : nullptr;
    // Entities without a mount point, or with an empty one, are passed over, so an image whose
    // first entity is not mounted still answers with a later one.
    if (at && at->isString() && !at->stringValue().empty()) return at->stringValue();
  }
  return std::nullopt;
}

}  // namespace

Outcome<std::optional<std::string>> mountDMGAtPath(VLFileManager&, macfs::Store&, const std::optional<std::string>& image,
                                                   const std::optional<std::string>& password, const Value& arguments) {
  if (!image || image->empty()) return {std::nullopt, LastError::code(0)};
  const bool withPassword = password && !password->empty();
  std::vector<std::string> argv{SystemPaths::get(SystemPath::ImageTool), "attach"};
  if (withPassword) argv.push_back("-stdinpass");
  argv.push_back("-plist");
  std::error_code ec;
  argv.push_back(std::filesystem::absolute(*image, ec).string());
  if (arguments.isArray()) {
    for (const Value& a : arguments.arrayValue()) {
      if (!a.isString()) return {std::nullopt, LastError::code(0)};
      argv.push_back(a.stringValue());
    }
  }
  std::string why;
  // The input pipe is opened only when there is a password, in step with the -stdinpass option and
  // the write below.
  auto child = spawnChild(argv, SpawnOptions{.pipeInput = withPassword, .pipeOutput = true}, &why);
  if (!child) {
    logError("%s", why.c_str());
    return {std::nullopt, LastError::code(-1)};
  }
  // The password must be written and the input closed before the wait, since the tool may read to
  // the end of its input before it goes on.
  if (withPassword) writeInputAndClose(*child, *password);
  const ChildOutcome outcome = waitCollecting(*child);
  if (outcome.signalled || outcome.status != 0) return {std::nullopt, LastError::code(outcome.status)};
  auto mountPoint = firstMountPoint(outcome.output);
  if (!mountPoint) return {std::nullopt, LastError::code(kNoMountPoint)};
  return {mountPoint, LastError::code(0)};
}

}  // namespace ha::ops
