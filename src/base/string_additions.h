#pragma once
// String helpers every program uses. Strings are UTF-8; "characters" are Unicode code
// points. Conversions to and from C strings use Mac OS Roman.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

// The bytes up to the first zero byte (or the end of the view), each read as one Mac OS
// Roman character. Pass std::string_view(p, n) for the bounded form.
std::string stringWithRawCString(std::string_view bytes);
// The Mac OS Roman bytes of a UTF-8 string; nothing when a character has no Mac OS Roman
// form or the text is not UTF-8.
std::optional<std::string> rawCString(std::string_view utf8);

// "%02X" per byte, no separators.
std::string hexStringWithData(std::span<const uint8_t> bytes);
// One byte per pair of hex digits (either case); nothing for any other character or an odd
// number of digits.
std::optional<Bytes> dataFromHexString(std::string_view text);

// True when every character of the text is one of the characters of `set` (the empty text
// passes; text that is not UTF-8 fails).
bool isComposedOfSet(std::string_view text, std::string_view set);
// ASCII digits only: callers parse what passes as a number.
bool isDecimalStr(std::string_view text);
bool isHexStr(std::string_view text);
// Dotted quad of decimal parts (an empty part passes), or eight colon-separated hex parts;
// the "::" shorthand is not recognised.
bool isIPAddressStr(std::string_view text);
// Hex digits and "-", in exactly five parts.
bool isGUIDFormattedStr(std::string_view text);
// Every byte but ASCII letters, digits and the characters of `kept` as "%XX" (upper-case
// hex): URL paths, queries and user information each keep their own set.
std::string percentEncoded(std::string_view text, std::string_view kept);
// The lower-case form when it differs, else the upper-case form when it differs, else the
// text itself.
std::string alternateCaseString(std::string_view text);
// Whether the two texts differ at most in the case of their letters.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Triggered only by a leading (trailing) blank; then strips blanks and tabs on that side.
std::string stringByStrippingLeadingsSpaces(std::string_view text);
std::string stringByStrippingTrailingSpaces(std::string_view text);
std::string stringByStrippingLeadingAndTrailingSpaces(std::string_view text);
// `insert` after every `interval` characters of the original text; interval must be > 0.
std::string stringByInserting(std::string_view text, std::string_view insert, size_t interval);

// "path.ext", keeping a leading "~" as it is.
std::string appendPathExtension(std::string_view path, std::optional<std::string_view> extension);
// The path with `count` of its middle components replaced by "..."; nothing when `count`
// is not below the number of components (the root "/" counts as one).
std::optional<std::string> truncMiddleOfPath(std::string_view path, size_t count);
// From the first "<?xml" through the last "</plist>"; "" when either is missing.
std::string parsablePlist(std::string_view text);

// The reversible scramble of stored secrets and of the cipher's key derivation:
// out[i] = in[i] ^ (key[i % |key|] - i). A missing or empty key means the scramble's
// default key (scramble_key.h).
Bytes encryptedDataUsingKey(std::string_view text, std::optional<std::string_view> key);
// The inverse, read as UTF-8 up to the first zero byte; nothing when that is not UTF-8.
std::optional<std::string> stringWithEncryptedData(std::span<const uint8_t> data, std::optional<std::string_view> key);

}  // namespace ha
