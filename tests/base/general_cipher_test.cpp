// labels: unit parser
#include "base/general_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scramble_key.h"
#include "base/string_additions.h"
#include "python_oracle.h"

using ha::Bytes;
using ha::VLBGeneralCipher;
using ha::test::runOracleLine;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string hex(std::span<const uint8_t> b) { return ha::hexStringWithData(b); }
std::string hex(std::string_view s) { return hex(bytesOf(s)); }
Bytes unhex(std::string_view s) { return *ha::dataFromHexString(s); }

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + salt);
  return b;
}

std::filesystem::path tempDir() {
  const char* base = std::getenv("HA_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "general_cipher_test";
  std::filesystem::create_directories(dir);
  return dir;
}

void writeFile(const std::filesystem::path& p, const Bytes& content) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

struct SchemeCase {
  int scheme;
  int size;
};
constexpr SchemeCase kSchemes[] = {{1, 20}, {2, 20}, {3, 16}, {4, 32}};

}  // namespace

TEST(Digests, OfAbcMatchHashlibInEveryForm) {
  for (auto [scheme, size] : kSchemes) {
    SCOPED_TRACE(scheme);
    std::string expected = runOracleLine("cipher_oracle.py", {"digest", std::to_string(scheme), hex("abc")});
    ASSERT_EQ(expected.size(), size_t(2 * size));
    EXPECT_EQ(VLBGeneralCipher::hashString("abc", scheme, size, false), expected);
    EXPECT_EQ(VLBGeneralCipher::hashRawCString("abc", scheme, size, false), expected);
    EXPECT_EQ(hex(*VLBGeneralCipher::hashData(bytesOf("abc"), scheme)), expected);
    // Raw text: the bytes before the first zero, as Mac OS Roman; back to those bytes.
    Bytes digest = unhex(expected);
    std::string prefix(digest.begin(), digest.end());
    prefix = prefix.substr(0, prefix.find('\0'));
    auto raw = VLBGeneralCipher::hashString("abc", scheme, size);
    ASSERT_TRUE(raw);
    EXPECT_EQ(ha::rawCString(*raw), prefix);
  }
}

TEST(Digests, WrongLengthOrUnknownSchemeGiveNothing) {
  const SchemeCase bad[] = {{1, 16}, {3, 20}, {4, 20}, {2, 32}, {5, 20}, {0, 16}, {-1, 16}};
  for (auto [scheme, length] : bad) {
    EXPECT_FALSE(VLBGeneralCipher::hashString("abc", scheme, length, false)) << scheme << "/" << length;
    EXPECT_FALSE(VLBGeneralCipher::hashString("abc", scheme, length, true)) << scheme << "/" << length;
  }
  EXPECT_FALSE(VLBGeneralCipher::hashData(bytesOf("abc"), 5));
  EXPECT_FALSE(VLBGeneralCipher::hashRawCString(nullptr, 3, 16));
}

TEST(Digests, RawTextEndsAtTheFirstZeroByte) {
  // MD5("seed29") begins with 00; MD5("seed0") has its first 00 at index 1.
  EXPECT_EQ(VLBGeneralCipher::hashString("seed29", 3, 16, false)->substr(0, 2), "00");
  EXPECT_EQ(VLBGeneralCipher::hashString("seed29", 3, 16), "");
  EXPECT_EQ(VLBGeneralCipher::hashString("seed0", 3, 16), ha::stringWithRawCString("\x78"));
}

TEST(Digests, FileDigestCoversEveryByteAndFailsOnReadErrors) {
  auto dir = tempDir();
  Bytes withZeros = pattern(200 * 1024 + 7, 3);  // several 64 KiB blocks and a tail
  for (size_t i = 0; i < withZeros.size(); i += 1000) withZeros[i] = 0;
  Bytes withoutZeros;
  for (uint8_t b : withZeros)
    if (b) withoutZeros.push_back(b);
  writeFile(dir / "zeros", withZeros);
  writeFile(dir / "nozeros", withoutZeros);
  writeFile(dir / "empty", {});

  for (auto [scheme, size] : kSchemes) {
    SCOPED_TRACE(scheme);
    for (const char* name : {"zeros", "empty"})
      EXPECT_EQ(VLBGeneralCipher::hashContenstOfFile(dir / name, scheme, size, false),
                runOracleLine("cipher_oracle.py", {"digestfile", std::to_string(scheme), dir / name}));
    EXPECT_NE(VLBGeneralCipher::hashContenstOfFile(dir / "zeros", scheme, size, false),
              VLBGeneralCipher::hashContenstOfFile(dir / "nozeros", scheme, size, false));
    EXPECT_FALSE(VLBGeneralCipher::hashContenstOfFile(dir / "zeros", scheme, size + 1));
  }
  EXPECT_FALSE(VLBGeneralCipher::hashContenstOfFile(dir / "missing", 1, 20));
  // A directory opens but every read fails: no digest rather than the digest of nothing.
  EXPECT_FALSE(VLBGeneralCipher::hashContenstOfFile(dir, 1, 20));
}

TEST(Base64, StandardAlphabetStrictDecoding) {
  const std::pair<const char*, const char*> good[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                                                      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (auto [plain, encoded] : good) {
    EXPECT_EQ(VLBGeneralCipher::base64StringForData(bytesOf(plain)), encoded);
    EXPECT_EQ(VLBGeneralCipher::dataForBase64String(encoded), bytesOf(plain)) << encoded;
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Zm9-", "===="})
    EXPECT_FALSE(VLBGeneralCipher::dataForBase64String(bad)) << bad;
}

namespace {

// Seeds chosen for the corners of the derivation; the oracle confirms each corner.
struct SeedCase {
  std::string seed;
  int d1Zero;  // index of the first zero byte of MD5(seed), -1 for none
  int d2Zero;  // the same for the second digest
  bool wideKeyChar;
};

}  // namespace

TEST(PayloadCipher, KeyVectorAndCiphertextMatchTheReference) {
  const SeedCase cases[] = {
      {"", 5, 5, true},  // MD5("") holds 00 at 5; the second digest too (odd)
      {"abc", -1, -1, true},
      {"seed0", 1, -1, false},    // key is one byte, then zeros
      {"seed29", 0, -1, false},   // empty first digest text: scrambled with the default key
      {"seed2", -1, -1, true},    // a key character with a three-byte UTF-8 form
      {"seed52", -1, 0, true},    // vector all zeros
      {"seed235", -1, 2, true},   // zero at an even position of the second digest
      {"seed101", -1, 1, false},  // zero at an odd position
      {"seed18", -1, 13, true},   // zero late in the second digest: seven vector bytes
      {"Grüße, 100 € ✓", -1, -1, true},
      {std::string(300, 'x') + "y", -1, -1, true},
  };
  const std::string defaultKey(1, ha::scrambleDefaultKey());
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.seed.substr(0, 20));
    Bytes plain = pattern(37, uint8_t(c.seed.size()));
    std::istringstream ref(runOracleLine("cipher_oracle.py", {"derive", defaultKey, hex(c.seed), hex(plain)}));
    std::string key, iv, cipherText;
    int d1Zero = 0, d2Zero = 0, wide = 0;
    ASSERT_TRUE(ref >> key >> iv >> cipherText >> d1Zero >> d2Zero >> wide);
    EXPECT_EQ(d1Zero, c.d1Zero);
    EXPECT_EQ(d2Zero, c.d2Zero);
    EXPECT_EQ(wide != 0, c.wideKeyChar);

    VLBGeneralCipher cipher(c.seed);
    EXPECT_EQ(hex(cipher.keyBuffer()), key);
    EXPECT_EQ(hex(cipher.ivBuffer()), iv);
    auto out = cipher.encryptData(plain);
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(*out), cipherText);
    EXPECT_EQ(cipher.decryptData(*out), plain);
  }
}

TEST(PayloadCipher, BlowfishKnownAnswer) {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 8> iv{};
  Bytes k = unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  std::copy(k.begin(), k.end(), key.begin());
  VLBGeneralCipher cipher(key, iv);
  auto out = cipher.encryptData(unhex("FEDCBA9876543210"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 16u);  // the block and a whole padding block
  // With a zero vector the first CBC block is the bare Blowfish block.
  EXPECT_EQ(hex(std::span(out->data(), 8)), "93142887EE3BE15C");
  EXPECT_EQ(hex(*out), runOracleLine("cipher_oracle.py", {"blowfish", hex(key), hex(iv), "FEDCBA9876543210"}));
}

TEST(PayloadCipher, PaddedLengthsAndRejectedInput) {
  VLBGeneralCipher cipher("lengths");
  const std::pair<size_t, size_t> lengths[] = {{0, 0}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {4096, 4104}};
  for (auto [in, expected] : lengths) {
    Bytes plain = pattern(in, 1);
    auto out = cipher.encryptData(plain);
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(out->size(), expected) << in;
    EXPECT_EQ(cipher.decryptData(*out), plain) << in;
  }
  EXPECT_FALSE(cipher.decryptData(pattern(7, 0)));
  EXPECT_FALSE(cipher.decryptData(pattern(17, 0)));

  // The last byte of the next-to-last block flips the last padding byte of the final block.
  Bytes good = *cipher.encryptData(pattern(8, 2));  // padding block 08 x 8
  for (uint8_t flip : {uint8_t(0x08), uint8_t(0x01), uint8_t(0x80)}) {
    Bytes bad = good;
    bad[7] ^= flip;  // padding byte becomes 00, 09 or 88
    EXPECT_FALSE(cipher.decryptData(bad)) << int(flip);
  }
  // Still usable after a failure, and every call starts from the stored vector.
  EXPECT_EQ(cipher.encryptData(pattern(8, 2)), good);
  EXPECT_EQ(cipher.decryptData(good), pattern(8, 2));
}

TEST(PayloadCipher, SameSeedAndCopiesEncipherAlike) {
  VLBGeneralCipher a("shared secret"), b("shared secret"), other("other secret");
  VLBGeneralCipher copy = a;
  Bytes plain = pattern(100, 9);
  EXPECT_EQ(a.encryptData(plain), b.encryptData(plain));
  EXPECT_EQ(a.encryptData(plain), copy.encryptData(plain));
  EXPECT_NE(a.encryptData(plain), other.encryptData(plain));
}

// The child process starts with no OpenSSL module folder, so the legacy provider is missing.
TEST(PayloadCipherDeathTest, WithoutTheLegacyProviderEncipheringFailsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = tempDir() / "no-modules";
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", dir.c_str(), 1);
        VLBGeneralCipher cipher("seed");
        bool failsCleanly = !cipher.encryptData(pattern(8, 0)) && !cipher.decryptData(pattern(16, 0)) &&
                            VLBGeneralCipher::hashString("abc", 3, 16).has_value();
        std::exit(failsCleanly ? 0 : 1);
      },
      testing::ExitedWithCode(0), "<Error:> .*Blowfish");
}
