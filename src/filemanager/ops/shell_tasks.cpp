/*
 * Runs command-line tools and script files as child processes, directly or as threaded commands of
 * the manager. Each path builds an argument list, spawns the child and, unless told not to wait,
 * collects its output and error text. Error text goes to the log, and the exit status becomes part
 * of the result. The direct calls for tools leave 0 as the last error even when the tool could not
 * start, so callers must look at the returned status. The threaded forms run those same calls
 * through perform and repackage their results.
 */
#include "filemanager/ops/shell_tasks.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/console_log.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/ops/edge.h"
#include "platform/process_spawn.h"
#include "platform/run_loop.h"

namespace ha::ops {
namespace {

// Also returned for a script that succeeds without an integer on its last output line.
constexpr int32_t kCouldNotStart = -1;
// The code a threaded shell task stores when its worker failed unexpectedly.
constexpr int32_t kShellTaskException = -2070;

// The tool's argv: its path ("~" expanded), then the arguments; none when an argument is no
// string (the platform's task object refuses those).
std::optional<std::vector<std::string>> toolArgv(const std::optional<std::string>& tool, const Value& arguments) {
  // A null arguments value means no arguments, but a value that is neither null nor an array is
  // refused. One element that is no string refuses the whole list, so a tool never runs with an
  // argument silently missing.
  if (!tool || tool->empty()) return std::nullopt;
  std::vector<std::string> argv{expandTildeInPath(*tool)};
  if (arguments.isArray()) {
    for (const Value& a : arguments.arrayValue()) {
      if (!a.isString()) return std::nullopt;
      argv.push_back(a.stringValue());
    }
  } else if (!arguments.isNull()) {
    return std::nullopt;
  }
  return argv;
}

// Text that is empty or not valid UTF-8 is dropped without a trace in the log.
void logErrorText(const std::string& tool, const std::string& text) {
  if (!text.empty() && isValidUtf8(text)) logError("%s output: %s", tool.c_str(), text.c_str());
}

std::optional<std::string> utf8Text(std::string bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

int32_t statusOf(const ChildOutcome& outcome) { return outcome.status; }

ShellTaskOutput runWithOutput(const std::optional<std::string>& tool, const Value& arguments) {
  auto argv = toolArgv(tool, arguments);
  if (!argv) return {};
  std::string why;
  auto child = spawnChild(*argv, SpawnOptions{.pipeOutput = true, .pipeError = true}, &why);
  if (!child) {
    logError("%s", why.c_str());
    return {};
  }
  ChildOutcome outcome = waitCollecting(*child);
  ShellTaskOutput result{statusOf(outcome), std::nullopt};
  // Output is kept only for status 0 and only as valid UTF-8. A result without output may
  // therefore come from a tool that failed or from one that wrote other bytes.
  if (result.status == 0) result.output = utf8Text(std::move(outcome.output));
  logErrorText((*argv)[0], outcome.errorOutput);
  return result;
}

int32_t runWaitingOrNot(const std::optional<std::string>& tool, const Value& arguments, bool wait) {
  auto argv = toolArgv(tool, arguments);
  if (!argv) return kCouldNotStart;
  std::string why;
  // The error pipe is opened only when this call will read it; a child that fills a pipe nobody
  // reads would block.
  auto child = spawnChild(*argv, SpawnOptions{.pipeError = wait}, &why);
  if (!child) {
    logError("%s", why.c_str());
    return kCouldNotStart;
  }
  if (!wait) {
    // The child still has to be reaped once it ends, so it is handed to the main run loop. The 0
    // returned here says only that the tool was started, not how it ended.
    reapWhenEnded(std::move(*child), RunLoop::main());
    return 0;
  }
  ChildOutcome outcome = waitCollecting(*child);
  logErrorText((*argv)[0], outcome.errorOutput);
  return statusOf(outcome);
}

// What a threaded shell task runs: the tool and its argument list as given.
struct ShellTaskArguments {
  // Held by value, because the command's closure carries the task to its worker and must not refer
  // to the caller's arguments.
  std::optional<std::string> tool;
  Value arguments;
  // Neither given: nothing to run (-50).
  bool empty() const { return !tool && arguments.isNull(); }
};

// The command's code is what perform leaves, while the tool's own status travels in the dictionary
// as "rCode". A tool that exits with 3 is thus found in the result, not in the code.
ThreadedCommands::Outcome shellTaskWithOutputThreadedCommand(VLFileManager& fm, const ShellTaskArguments& task) {
  if (task.empty()) return {kParamErr, {}};
  try {
    const auto ran = perform(fm, "executeShellTaskAtPath:withArguments:withOutput:", {auditResult(task.tool)},
                             executeShellTaskAtPathWithArgumentsWithOutput, task.tool, task.arguments);
    const ShellTaskOutput& out = ran.value;
    Value result = Value::dictionary({{"rCode", Value::integer(out.status, NumType::Int)}});
    // The key is left out when there is no output, which keeps that case apart from a tool that
    // printed nothing.
    if (out.output) result.set("output", Value::string(*out.output));
    return {ran.leaves.value(), std::move(result)};
  } catch (const std::exception& e) {
    logError("Exception executing shell task: %s", e.what());
    return {kShellTaskException, {}};
  }
}

ThreadedCommands::Outcome shellTaskThreadedCommand(VLFileManager& fm, const ShellTaskArguments& task) {
  if (task.empty()) return {kParamErr, {}};
  const auto ran = perform(fm, "executeShellTaskAtPath:withArguments:waitForResult:", {auditResult(task.tool)},
                           executeShellTaskAtPathWithArgumentsWaitForResult, task.tool, task.arguments, true);
  // The result is the bare status rather than a dictionary. The call above passes true for
  // waiting, so this is the status the tool ended with.
  return {ran.leaves.value(), Value::integer(ran.value, NumType::Int)};
}

// The integer on the last line of a script's output, if that line holds one.
std::optional<int32_t> lastLineInteger(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  const size_t start = output.rfind('\n');
  std::string_view line = start == std::string_view::npos ? output : output.substr(start + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus. For the output "done\n +42 \n" the line is
  // now "42".
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // The whole line must be the number: "12 files" stops before the end and gives none, as does a
  // value too large for 32 bits.
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

// Records only whether there was output; the text itself stays out of the audit argument.
AuditArg auditResult(const ShellTaskOutput& result) {
  return AuditArg::plain(std::to_string(result.status) + (result.output ? " with output" : ""));
}

Outcome<ShellTaskOutput> executeShellTaskAtPathWithArgumentsWithOutput(VLFileManager&, macfs::Store&,
                                                                       const std::optional<std::string>& tool,
                                                                       const Value& arguments) {
  return {runWithOutput(tool, arguments), LastError::code(0)};
}

Outcome<int32_t> executeShellTaskAtPathWithArgumentsWaitForResult(VLFileManager&, macfs::Store&,
                                                                  const std::optional<std::string>& tool,
                                                                  const Value& arguments, bool wait) {
  return {runWaitingOrNot(tool, arguments, wait), LastError::code(0)};
}

CommandID asyncExecuteShellTaskWithOutputAtPathWithArguments(VLFileManager& fm, const std::optional<std::string>& tool,
                                                             const Value& arguments) {
  // The tool is not checked before the command is queued. With neither a tool nor arguments, the
  // command itself ends with kParamErr.
  return fm.threadedCommands().run(
      "executeShellTaskWithOutputThreadedCommand:",
      [task = ShellTaskArguments{tool, arguments}](VLFileManager& m, CommandID) {
        return shellTaskWithOutputThreadedCommand(m, task);
      },
      fm.settings()->longAsyncCompletionDelay);
}

CommandID asyncExecuteShellTaskAtPathWithArguments(VLFileManager& fm, const std::optional<std::string>& tool,
                                                   const Value& arguments) {
  // Differs from the variant with output in what the command stores: a plain integer status, with
  // the tool's standard output not captured.
  return fm.threadedCommands().run(
      "executeShellTaskThreadedCommand:",
      [task = ShellTaskArguments{tool, arguments}](VLFileManager& m, CommandID) { return shellTaskThreadedCommand(m, task); },
      fm.settings()->longAsyncCompletionDelay);
}

Outcome<int32_t> executeAppleScriptAtPathFunctionWithArguments(VLFileManager&, macfs::Store&,
                                                               const std::optional<std::string>& script,
                                                               const std::optional<std::string>& handler,
                                                               const Value& arguments) {
  if (!script) return {kParamErr, LastError::code(kParamErr)};
  // The script file is itself the program that is run. The handler name in lower case comes next
  // when one is given, then the arguments; without a handler they follow the path directly.
  std::vector<std::string> argv{expandTildeInPath(*script)};
  if (handler) argv.push_back(lowerCase(*handler));
  if (arguments.isArray()) {
    // Elements that are no strings are skipped here, whereas toolArgv refuses the whole list, so
    // later arguments move up one place.
    for (const Value& a : arguments.arrayValue())
      if (a.isString()) argv.push_back(a.stringValue());
  }
  std::string why;
  auto child = spawnChild(argv, SpawnOptions{.pipeOutput = true, .pipeError = true}, &why);
  if (!child) {
    logError("%s", why.c_str());
    return {kCouldNotStart, LastError::code(0)};
  }
  ChildOutcome outcome = waitCollecting(*child);
  logErrorText(argv[0], outcome.errorOutput);
  // The printed integer counts only after a clean exit. A script that prints 7 and exits with 1
  // gives 1; with exit status 0 it gives 7.
  if (outcome.signalled || outcome.status != 0) return {outcome.status, LastError::code(0)};
  return {lastLineInteger(outcome.output).value_or(kCouldNotStart), LastError::code(0)};
}

}  // namespace ha::ops
