/*
 * Computes digests, base64 text and Blowfish-CBC data on top of OpenSSL objects that are fetched
 * once per process and then shared. Digest calls pick the algorithm by scheme number, feed it
 * memory or a descriptor read in blocks, and turn the result into text only if the expected length
 * matches. A cipher built from a seed runs digest, scramble, hex and digest again to fill its key
 * and vector, then prepares one context per direction. Encrypting and decrypting both copy the
 * prepared context, so the shared state is not changed after construction. A failed step surfaces
 * as an empty optional.
 */
#include "base/general_cipher.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "base/console_log.h"
#include "base/string_additions.h"

namespace ha {

// A member type of the cipher's key schedule, so not file-local.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

namespace {

// OpenSSL 3 keeps Blowfish in its legacy provider. A private library context with the
// legacy and default providers loaded leaves the process-wide configuration alone. The
// algorithms are fetched once; fetched objects are safe to share between threads.
struct CryptoLibrary {
  OSSL_LIB_CTX* context = nullptr;
  std::array<EVP_MD*, 5> digestByScheme{};  // index: scheme number
  EVP_CIPHER* blowfishCbc = nullptr;        // null when the legacy provider is missing
};

// Built on first use; C++ makes the initialisation of a function's static run once even when
// several threads arrive together. The object is never deleted, so the fetched pointers stay valid
// until the process ends.
const CryptoLibrary& cryptoLibrary() {
  static const CryptoLibrary* library = [] {
    auto* lib = new CryptoLibrary;
    lib->context = OSSL_LIB_CTX_new();
    if (!lib->context) {
      // The partly filled object is still returned: its null pointers make digestFor() and
      // scheduleKey() give up, so callers see empty results and not a crash.
      logError("Cannot create an OpenSSL library context: digests and the payload cipher are unavailable");
      return lib;
    }
    // Must be loaded by name: once any provider is loaded explicitly into a context, OpenSSL no
    // longer falls back to the default one by itself, and loading only "legacy" would leave the
    // common digests out.
    if (!OSSL_PROVIDER_load(lib->context, "default")) logError("Cannot load OpenSSL's default provider");
    if (OSSL_PROVIDER_load(lib->context, "legacy")) {
      lib->blowfishCbc = EVP_CIPHER_fetch(lib->context, "BF-CBC", nullptr);
    }
    if (!lib->blowfishCbc)
      logError("Cannot load Blowfish from OpenSSL's legacy provider: enciphered data cannot be read or written");
    // The order has to match the kScheme constants, because the position becomes the index in
    // digestByScheme. Index 0 is no scheme and stays null.
    const char* names[5] = {nullptr, "SHA1", "RIPEMD160", "MD5", "SHA256"};
    for (int scheme = 1; scheme < 5; ++scheme)
      lib->digestByScheme[size_t(scheme)] = EVP_MD_fetch(lib->context, names[scheme], nullptr);
    // A failed load or fetch leaves entries in this thread's OpenSSL error queue; they are dropped
    // here so that unrelated OpenSSL code does not find them later.
    ERR_clear_error();
    return lib;
  }();
  return *library;
}

std::span<const uint8_t> asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Null for an unknown number, which must not reach the array index, and also for a known scheme
// whose fetch failed. Callers treat both alike.
const EVP_MD* digestFor(int scheme) {
  if (scheme < 1 || scheme > 4) return nullptr;
  return cryptoLibrary().digestByScheme[size_t(scheme)];
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// OpenSSL takes int lengths.
constexpr size_t kMaxPiece = size_t(1) << 30;

// The length is a check and not a truncation: MD5 gives 16 bytes, so asking for 20 returns
// nothing. A negative length converts to a huge size_t and fails the same comparison.
std::optional<std::string> textForm(const std::optional<Bytes>& digest, int length, bool raw) {
  if (!digest || digest->size() != size_t(length)) return std::nullopt;
  if (raw) return stringWithRawCString({reinterpret_cast<const char*>(digest->data()), digest->size()});
  return hexStringWithData(*digest);
}

// Reads everything behind `fd` from its start into the digest, with pread: the descriptor's
// own offset stays where it is. False when a read fails.
bool digestDescriptor(int fd, EVP_MD_CTX* ctx) {
  std::vector<uint8_t> block(64 * 1024);
  for (off_t at = 0;;) {
    // Reading by position means the descriptor must be seekable; on a pipe or socket pread fails
    // and so does the digest. An interrupted read is retried at the same position, since `at`
    // moves only after the bytes were digested.
    ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!EVP_DigestUpdate(ctx, block.data(), size_t(n))) return false;
    at += n;
  }
}

// Reads the whole file into the digest; false when it cannot be opened or a read fails.
bool digestFile(const std::string& path, EVP_MD_CTX* ctx) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = digestDescriptor(fd, ctx);
  ::close(fd);
  return ok;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// --- Digests ---------------------------------------------------------------------------

std::optional<Bytes> VLBGeneralCipher::hashData(std::span<const uint8_t> bytes, int scheme) {
  const EVP_MD* md = digestFor(scheme);
  if (!md) return std::nullopt;
  MdContext ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex2(ctx.get(), md, nullptr)) return std::nullopt;
  if (!EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size())) return std::nullopt;
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> VLBGeneralCipher::hashString(std::string_view utf8, int scheme, int length, bool rawOutput) {
  return textForm(hashData(asBytes(utf8), scheme), length, rawOutput);
}

std::optional<std::string> VLBGeneralCipher::hashRawCString(const char* cString, int scheme, int length,
                                                            bool rawOutput) {
  // A null pointer cannot become a string_view. The conversion below stops at the terminating
  // zero, whereas hashString() also digests zero bytes inside its view.
  if (!cString) return std::nullopt;
  return hashString(cString, scheme, length, rawOutput);
}

namespace {

// The streaming counterpart of hashData(): `feed` pushes the content in pieces, so a large file is
// never held in memory whole. When it reports failure the partial digest is discarded.
std::optional<std::string> hashWith(int scheme, int length, bool rawOutput,
                                    const std::function<bool(EVP_MD_CTX*)>& feed) {
  const EVP_MD* md = digestFor(scheme);
  if (!md) return std::nullopt;
  MdContext ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex2(ctx.get(), md, nullptr)) return std::nullopt;
  if (!feed(ctx.get())) return std::nullopt;
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &n)) return std::nullopt;
  out.resize(n);
  return textForm(out, length, rawOutput);
}

}  // namespace

std::optional<std::string> VLBGeneralCipher::hashContenstOfFile(const std::string& path, int scheme, int length,
                                                                bool rawOutput) {
  return hashWith(scheme, length, rawOutput, [&](EVP_MD_CTX* ctx) { return digestFile(path, ctx); });
}

std::optional<std::string> VLBGeneralCipher::hashContentsOfDescriptor(int fd, int scheme, int length, bool rawOutput) {
  return hashWith(scheme, length, rawOutput, [&](EVP_MD_CTX* ctx) { return digestDescriptor(fd, ctx); });
}

// --- Base64 ----------------------------------------------------------------------------

std::string VLBGeneralCipher::base64StringForData(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group with zeros below. The
    // single byte 77 has the bits 010011 01, giving the digits 19 and 16: "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> VLBGeneralCipher::dataForBase64String(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing "=" count as padding. Any other "=" reaches base64Value(), which rejects
  // it, so "====" decodes to nothing.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // `acc` holds the bits not yet written, fewer than 8 between rounds. For "TWE=" the digits 19
    // and 22 make 1238 with 12 bits: 1238 >> 4 is 77, and the low 4 bits (6) are kept. Digit 4
    // then makes 388 with 10 bits, giving 97 and leaving 2 bits that are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// --- Payload cipher --------------------------------------------------------------------

// Contexts keyed once; each call works on its own copy, so one cipher object serves many
// threads without a lock.
struct VLBGeneralCipher::Schedule {
  CipherContext encrypt, decrypt;
};

VLBGeneralCipher::VLBGeneralCipher(std::string_view seed) {
  std::optional<Bytes> d1 = hashData(asBytes(seed), kSchemeMD5);
  // Leaving early skips scheduleKey(), so schedule_ stays null and later encrypt and decrypt calls
  // return nothing.
  if (!d1) return;
  // K1, the raw digest text of D1: its bytes before the first zero, as Mac OS Roman.
  std::string_view d1Text(reinterpret_cast<const char*>(d1->data()), d1->size());
  std::string k1 = stringWithRawCString(d1Text);
  // The scramble keys on K1's UTF-8 form (a character >= 0x80 gives 2 or 3 bytes).
  Bytes scrambled = encryptedDataUsingKey(seed, k1);
  // The second digest runs over the hex text and not over the scrambled bytes, so the letter case
  // of the hex affects the vector.
  std::string h = hexStringWithData(scrambled);
  std::optional<Bytes> d2 = hashData(asBytes(h), kSchemeMD5);
  if (!d2) return;

  // The key is K1 in Mac OS Roman, i.e. D1 up to its first zero byte; the rest stays zero.
  std::string_view k1Bytes = d1Text.substr(0, d1Text.find('\0'));
  std::copy_n(k1Bytes.begin(), std::min(k1Bytes.size(), keyBuffer_.size()), keyBuffer_.begin());
  // The vector: the characters at even positions of D2's raw text, at most 8.
  std::string_view d2Text(reinterpret_cast<const char*>(d2->data()), d2->size());
  d2Text = d2Text.substr(0, d2Text.find('\0'));
  // `i` walks the text by twos while `n` counts the bytes stored. Sixteen characters fill all 8
  // from positions 0, 2 ... 14; if the text ends after 5, positions 0, 2 and 4 fill three bytes
  // and the other five stay zero.
  for (size_t i = 0, n = 0; i < d2Text.size() && n < ivBuffer_.size(); i += 2) ivBuffer_[n++] = uint8_t(d2Text[i]);
  scheduleKey();
}

VLBGeneralCipher::VLBGeneralCipher(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 8>& iv)
    : keyBuffer_(key), ivBuffer_(iv) {
  scheduleKey();
}

void VLBGeneralCipher::scheduleKey() {
  const EVP_CIPHER* blowfish = cryptoLibrary().blowfishCbc;
  if (!blowfish) return;
  // Filled locally and published only at the end, so schedule_ is either null or has both
  // directions ready. The 16-byte key and 8-byte vector match the cipher's default sizes, which is
  // why no lengths are passed.
  auto schedule = std::make_shared<Schedule>();
  schedule->encrypt.reset(EVP_CIPHER_CTX_new());
  schedule->decrypt.reset(EVP_CIPHER_CTX_new());
  if (!schedule->encrypt || !schedule->decrypt ||
      !EVP_CipherInit_ex2(schedule->encrypt.get(), blowfish, keyBuffer_.data(), ivBuffer_.data(), 1, nullptr) ||
      !EVP_CipherInit_ex2(schedule->decrypt.get(), blowfish, keyBuffer_.data(), ivBuffer_.data(), 0, nullptr)) {
    ERR_clear_error();
    return;
  }
  schedule_ = std::move(schedule);
}

std::optional<Bytes> VLBGeneralCipher::encryptData(std::span<const uint8_t> plain) const { return run(plain, true); }

std::optional<Bytes> VLBGeneralCipher::decryptData(std::span<const uint8_t> cipherText) const {
  // CBC output comes in whole 8-byte blocks, so another length cannot be complete cipher text.
  if (cipherText.size() % 8 != 0) return std::nullopt;
  return run(cipherText, false);
}

std::optional<Bytes> VLBGeneralCipher::run(std::span<const uint8_t> in, bool encrypt) const {
  if (!schedule_) return std::nullopt;
  // Without this, encrypting nothing would yield a full block of padding, and decrypting nothing
  // would fail for want of a final block. The schedule is tested first, so even empty input gives
  // nothing without Blowfish.
  if (in.empty()) return Bytes{};
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // The copy carries the key schedule and the starting vector. Running a shared context directly
  // would advance its chaining state and upset other calls.
  if (!ctx || !EVP_CIPHER_CTX_copy(ctx.get(), encrypt ? schedule_->encrypt.get() : schedule_->decrypt.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Room for one extra block, the most that padding can add. Ten bytes reserve 18: the update
  // writes 8, the final step 8 more, and the result is cut to 16.
  Bytes out(in.size() + 8);
  size_t written = 0;
  for (size_t done = 0; done < in.size();) {
    size_t piece = std::min(kMaxPiece, in.size() - done);
    int n = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data() + written, &n, in.data() + done, int(piece))) {
      ERR_clear_error();
      return std::nullopt;
    }
    // May be less than the piece: the context keeps back an incomplete block, and when decrypting
    // also the last block, until the final step deals with the padding.
    written += size_t(n);
    done += piece;
  }
  int n = 0;
  if (!EVP_CipherFinal_ex(ctx.get(), out.data() + written, &n)) {
    ERR_clear_error();  // bad padding
    return std::nullopt;
  }
  out.resize(written + size_t(n));
  return out;
}

}  // namespace ha
