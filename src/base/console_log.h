#pragma once
// The process-wide console log. Every program writes its diagnostic lines through here;
// there are no levels: error lines begin with "<Error:> ".
//
// A line reads "<date>: <thread tag> <message>\n", for example
//   2019-03-04 17:05:09.123 +0100: [T:4611,N:'listener'] Listening on port 49160
// The date is local time; the tag carries the kernel thread id and, when the thread was
// named through setCurrentThreadName, its full name. Writers are serialised by one
// process-wide lock and every line reaches the file with a single write, so lines never
// interleave. Until a program redirects the log, lines go to stderr and to syslog.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// One line, written at once: control characters in it are written as escapes (\n, \x1b),
// line breaks at its end are dropped.
void logMessage(std::string_view message);
// printf-style form of logMessage. The format is always a literal of ours: never pass text
// that came from outside as the format.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// logf with "<Error:> " in front.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends later lines to the file at `path` (appending; the folders above it are created).
// Without a path nothing changes and the answer is false. When the file cannot be opened
// or its folder cannot be created, the answer is false, a log file opened earlier is closed
// and later lines go to stderr and syslog again. A later redirection replaces the earlier
// file: one descriptor stays open at most. The folder is made 0755 (whatever the umask) and
// is refused when others may write in it and it is not ours; a link or anything but a
// regular file in place of the log is refused. Every refusal is reported on stderr.
bool redirectConsoleLoggingToPath(std::optional<std::string_view> path);

// Names the calling thread for the log's thread tag. The full name is kept for the log; the
// kernel (debuggers, ps) gets the first 15 bytes.
void setCurrentThreadName(std::string_view name);
std::string currentThreadName();

}  // namespace ha
