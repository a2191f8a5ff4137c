/*
 * Translates error numbers between Darwin errno, Cocoa file errors and classic result codes by
 * linear search of two constant tables. Nothing mutable is shared, so the lookups may run on
 * several threads at once. A code without a row still gets an answer, and each function has its
 * own fallback for it.
 */
#include "filemanager/core/error_codes.h"

#include <cstring>

#include "base/darwin_errno.h"
#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

struct CodePair {
  int32_t from, to;
};

// Darwin errno and Cocoa codes -> classic result codes.
constexpr CodePair kCarbonCodes[] = {
    {0, 0},      {1, -54},     {2, -43},     {21, -43},     {4, -43},      {5, -19},      {9, -38},   {12, -108},
    {13, -5000}, {17, -48},    {20, -1407},  {22, -50},     {24, -42},     {27, -1309},   {28, -34},  {30, -5031},
    {77, -5013}, {255, -5013}, {256, -19},   {259, -19},    {257, -5000},  {513, -5000},  {258, -37}, {514, -37},
    {260, -43},  {261, -5227}, {264, -5227}, {517, -5227},  {262, -30774}, {518, -30774}, {263, -41}, {512, -20},
    {516, -48},  {640, -34},   {642, -5031}, {1024, -7115}, {2048, -206},  {3072, -128},
};

// Cocoa file error codes -> Darwin errno.
constexpr CodePair kCocoaToPOSIX[] = {
    {4, 2},   {260, 2}, {255, 77}, {256, 5}, {259, 5}, {512, 5},  {257, 13}, {513, 13}, {258, 63}, {514, 63},
    {261, 1}, {262, 1}, {264, 1},  {517, 1}, {518, 1}, {263, 27}, {516, 17}, {640, 28}, {642, 30}, {3072, 89},
};

}  // namespace

int32_t VLFileManager::coerceToCarbonErrorCode(int32_t code) {
  for (const auto& p : kCarbonCodes)
    if (p.from == code) return p.to;
  // The low 16 bits are read as signed, so a classic code passes through (-43 stays -43), while
  // 40000 (0x9C40) becomes -25536.
  return int16_t(uint16_t(uint32_t(code) & 0xFFFF));
}

std::string VLFileManager::errorMessageForCode(int32_t code) const {
  if (code == 0) return {};
  // No localized texts are installed, so the key is its own text.
  std::string key = "Error Code: " + std::to_string(code);
  if (code >= 1 && code <= 106) {
    int linux = linuxErrnoForDarwin(code);
    if (linux > 0) {
      char buf[256];
      // The returned text need not lie in buf; the conversion to std::string copies it before buf
      // goes out of scope.
      return strerror_r(linux, buf, sizeof buf);
    }
  }
  return key;
}

int ha::posixEquivalentCode(const Error& error) {
  if (error.domain() != kCocoaErrorDomain) return int(error.code());
  for (const auto& p : kCocoaToPOSIX)
    if (p.from == error.code()) return p.to;
  // A Cocoa code without a row stays as it is, so the result need not be an errno: 1024 gives
  // 1024.
  return int(error.code());
}
