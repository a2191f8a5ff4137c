#pragma once
// The process-wide console log. Every program writes its diagnostic lines through here;
// there are no levels: error lines begin with "<Error:> ".
#include <string>
#include <string_view>

namespace ha {

// One line: "<date>: <thread tag> <message>\n", flushed at once.
void logMessage(std::string_view message);
// printf-style form of logMessage. The format is always a literal of ours: never pass text
// that came from outside as the format.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// logf with "<Error:> " in front.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names the calling thread for the log's thread tag. The full name is kept (the kernel
// keeps only 15 characters).
void setCurrentThreadName(std::string_view name);
std::string currentThreadName();

}  // namespace ha
