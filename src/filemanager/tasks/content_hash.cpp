/*
 * Computes the links of a SHA-1 chain over folder names and file contents. Each link hashes the
 * previous 20-byte digest, or zeros, followed by new input, so the result depends on the order of
 * the steps. Callers sort a folder's names first, pass them to the folder step, and then feed each
 * file through a chain object seeded with the digest so far.
 */
#include "filemanager/tasks/content_hash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/general_cipher.h"
#include "base/utf8.h"

namespace ha::tasks {
namespace {

constexpr char kContentHashEmptyFolderText[] = ":empty:";

// The SHA-1 digest of `bytes`; the project's digests fail only without a working OpenSSL.
Bytes contentHashSha1(std::span<const uint8_t> bytes) {
  auto digest = VLBGeneralCipher::hashData(bytes, VLBGeneralCipher::kSchemeSHA1);
  if (!digest || digest->size() != kContentHashSize) throw std::runtime_error("SHA-1 is not available");
  return std::move(*digest);
}

// The UTF-16 code units of a code point sequence.
std::u16string contentHashUtf16Of(const std::u32string& points) {
  std::u16string units;
  units.reserve(points.size());
  for (char32_t c : points) {
    if (c < 0x10000) {
      units.push_back(char16_t(c));
    } else {
      // U+1F600 leaves 0xF600 here, which gives the pair D83D DE00.
      c -= 0x10000;
      units.push_back(char16_t(0xD800 + (c >> 10)));
      units.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    }
  }
  return units;
}

}  // namespace

bool sortNamesForContentHash(std::vector<std::string>& names) {
  std::vector<std::pair<std::u16string, size_t>> keys;
  keys.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto points = decodeUtf8(names[i]);
    // Nothing has been moved yet, so the caller's list is still whole.
    if (!points) return false;
    keys.emplace_back(contentHashUtf16Of(*points), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const auto& key : keys) sorted.push_back(std::move(names[key.second]));
  names = std::move(sorted);
  return true;
}

Bytes folderContentHash(const std::optional<Bytes>& seed, const std::vector<std::string>& sortedNames) {
  Bytes input(kContentHashSize, 0);
  // A seed shorter than 20 bytes stays padded with zeros.
  if (seed) std::copy_n(seed->begin(), std::min(seed->size(), kContentHashSize), input.begin());
  if (sortedNames.empty()) {
    input.insert(input.end(), kContentHashEmptyFolderText, kContentHashEmptyFolderText + std::strlen(kContentHashEmptyFolderText));
  } else {
    for (size_t i = 0; i < sortedNames.size(); ++i) {
      // Without a seed, the names "a" and "b" give 20 zero bytes and "a:b", 23 bytes in all.
      if (i) input.push_back(':');
      input.insert(input.end(), sortedNames[i].begin(), sortedNames[i].end());
    }
  }
  return contentHashSha1(input);
}

ContentHashChain::ContentHashChain(const std::optional<Bytes>& seed, uint32_t chunkSize)
    : buffer_(kContentHashSize + (chunkSize ? chunkSize : kContentHashChunkSize), 0) {
  if (seed) std::copy_n(seed->begin(), std::min(seed->size(), kContentHashSize), buffer_.begin());
}

void ContentHashChain::hashChunk(size_t n) {
  const Bytes digest = contentHashSha1(std::span<const uint8_t>(buffer_).first(kContentHashSize + std::min(n, chunkSize())));
  // The new digest replaces the old one as the prefix of the next chunk; bytes left in the buffer
  // beyond n are not hashed.
  std::copy(digest.begin(), digest.end(), buffer_.begin());
  hashed_ = true;
}

void ContentHashChain::hashBytes(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // 600000 bytes at the standard size make chunks of 524288 and 75712. Empty input hashes
    // nothing.
    const size_t n = std::min(bytes.size(), chunkSize());
    std::copy_n(bytes.begin(), n, chunk().begin());
    hashChunk(n);
    bytes = bytes.subspan(n);
  }
}

std::optional<Bytes> ContentHashChain::result() const {
  // The seed is not handed back as if it were a digest.
  if (!hashed_) return std::nullopt;
  return Bytes(buffer_.begin(), buffer_.begin() + kContentHashSize);
}

}  // namespace ha::tasks
