#pragma once
// Small bridges from the TLS library's error queue and memory BIOs to our strings.
#include <functional>
#include <optional>
#include <string>

typedef struct bio_st BIO;

namespace ha {

// The first error queued on this thread: its packed code and reason text. The queue is
// emptied. Code 0 and no text when nothing was queued.
struct OpenSSLError {
  unsigned long code = 0;
  std::string reason;
};
OpenSSLError takeOpenSSLError();

// The reason text the library has for a packed code, or nothing.
std::optional<std::string> openSSLReasonText(unsigned long code);

// Logs every queued error after `context` and empties the queue.
void logOpenSSLErrors(const char* context);

// Runs `write` on a memory BIO and returns what it wrote; nothing when it reports failure.
std::optional<std::string> pemFromBio(const std::function<bool(BIO*)>& write);

}  // namespace ha
