#include "base/guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/console_log.h"

namespace ha {
namespace {

void fillRandom(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Identifiers must be unique; without the kernel's generator there is no safe answer.
      logError("getrandom failed (errno %d): cannot make an identifier", errno);
      std::abort();
    }
    done += size_t(got);
  }
}

// Each thread draws the kernel's random bytes a block at a time (one system call for 16
// identifiers, not one each: objects are made on every request) and hands them out once. The
// block lives on the heap, made by the first identifier a thread asks for: every thread's
// static TLS sits at the top of its stack, so bytes there would make each of the agent's many
// idle session threads touch a page more of its stack.
struct RandomBlock {
  uint8_t bytes[256];
  size_t used = sizeof bytes;
};
thread_local std::unique_ptr<RandomBlock> tRandom;

void takeRandom(uint8_t* p, size_t n) {
  // A forked child must not hand out what its parent will: it starts with a fresh block.
  static const bool forgetOnFork = [] {
    return ::pthread_atfork(nullptr, nullptr, [] {
      if (tRandom) tRandom->used = sizeof tRandom->bytes;
    }) == 0;
  }();
  (void)forgetOnFork;
  if (!tRandom) tRandom = std::make_unique<RandomBlock>();
  RandomBlock& block = *tRandom;
  if (block.used + n > sizeof block.bytes) {
    fillRandom(block.bytes, sizeof block.bytes);
    block.used = 0;
  }
  std::memcpy(p, block.bytes + block.used, n);
  std::memset(block.bytes + block.used, 0, n);  // handed out once
  block.used += n;
}

}  // namespace

std::string generateGUID() {
  uint8_t b[16];
  takeRandom(b, sizeof b);
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Written digit by digit: a copy makes one per request, and formatting it was a measurable
  // part of a small file's copy.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace ha
