/*
 * Converts names between Pascal, UTF-8 and HFS UTF-16 forms, reads a tick clock, draws random
 * digits and compares files. The functions keep no state between calls, so their order doesn't
 * matter. The two HFS conversions mirror each other: appendUtf16 splits large code points into
 * surrogate pairs, which the reverse direction joins again. File comparison relies on readFully to
 * keep both files' blocks aligned.
 */
#include "base/general_utilities.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace {

// Appends one code point as UTF-16; false when the result would exceed 255 units.
bool appendUtf16(char32_t c, uint16_t* units, size_t& n) {
  const size_t need = c >= 0x10000 ? 2 : 1;
  // Checked before anything is written, so a pair is never cut in half: at n = 254 a single unit
  // still fits, a pair doesn't.
  if (n + need > 255) return false;
  if (need == 2) {
    // U+1F600 leaves 0xF600, whose upper and lower ten bits give 0xD83D and 0xDE00.
    c -= 0x10000;
    units[n++] = uint16_t(0xD800 + (c >> 10));
    units[n++] = uint16_t(0xDC00 + (c & 0x3FF));
  } else {
    units[n++] = uint16_t(c);
  }
  return true;
}

// Reads up to n bytes, stopping early only at the end of the file; -1 on an error.
ssize_t readFully(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

}  // namespace

uint32_t GU_TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Computed in 64 bits so that only the final cast wraps; 2.5 s gives 120 + 30 = 150 ticks.
  return uint32_t(uint64_t(ts.tv_sec) * 60 + uint64_t(ts.tv_nsec) * 60 / 1'000'000'000);
}

void GU_CopyPascalStringToC(const uint8_t* pascalString, char* cString256) {
  if (!pascalString) return;
  const size_t n = pascalString[0];
  // A length byte of 255 plus the terminator fills the 256-byte buffer exactly.
  std::memcpy(cString256, pascalString + 1, n);
  cString256[n] = '\0';
}

int32_t GU_GetHFSUniStrFromString(std::string_view utf8, HFSUniStr255* name) {
  const std::optional<std::u32string> text = ha::decodeUtf8(utf8);
  if (!text) return ha::kParamErr;
  HFSUniStr255 out{};
  size_t n = 0;
  for (const char32_t c : *text) {
    if (!appendUtf16(c, out.unicode, n)) return ha::kParamErr;
  }
  out.length = uint16_t(n);
  *name = out;
  return 0;
}

std::optional<std::string> GU_CreateStringFromHFSUniStr(const HFSUniStr255& name) {
  if (name.length > 255) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < name.length; ++i) {
    const char16_t u = name.unicode[i];
    const bool high = u >= 0xD800 && u < 0xDC00;
    // The bound on i + 1 keeps a high surrogate in last place from pairing with a unit beyond the
    // name's length.
    if (high && i + 1 < name.length && name.unicode[i + 1] >= 0xDC00 && name.unicode[i + 1] < 0xE000) {
      ha::appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (name.unicode[++i] - 0xDC00));
    } else if (u >= 0xD800 && u < 0xE000) {
      ha::appendUtf8(out, 0xFFFD);
    } else {
      ha::appendUtf8(out, u);
    }
  }
  return out;
}

void GU_RAND_Digits(char* buffer, size_t length) {
  uint8_t pool[64];
  size_t used = sizeof pool;
  for (size_t i = 0; i < length;) {
    if (used == sizeof pool) {
      if (getrandom(pool, sizeof pool, 0) != ssize_t(sizeof pool)) continue;  // EINTR
      used = 0;
    }
    const uint8_t b = pool[used++];
    // Bytes 250 to 255 are dropped without advancing i; keeping them would favour '0' to '5'.
    if (b < 250) buffer[i++] = char('0' + b % 10);  // 250 = 25 * 10: no bias
  }
}

bool GU_FileContentsAreEqual(const char* path1, const char* path2) {
  if (!path1 || !path2) return false;
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are compared.
  const ha::UniqueFd a(open(path1, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const ha::UniqueFd b(open(path2, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat sa {
  }, sb{};
  if (!a || !b || fstat(a.get(), &sa) != 0 || fstat(b.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  constexpr size_t kBlock = 64 * 1024;
  std::vector<uint8_t> bufA(kBlock), bufB(kBlock);
  for (;;) {
    const ssize_t na = readFully(a.get(), bufA.data(), kBlock);
    const ssize_t nb = readFully(b.get(), bufB.data(), kBlock);
    // Since readFully stops short only at the end of a file, differing counts mean differing
    // lengths, even if a file changed after fstat.
    if (na < 0 || nb < 0 || na != nb) return false;
    if (std::memcmp(bufA.data(), bufB.data(), size_t(na)) != 0) return false;
    if (na == 0) return true;
  }
}
