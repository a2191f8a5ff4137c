#include "filemanager/ops/zip_exit_codes.h"

#include <span>

namespace ha::ops {
namespace {

struct ToolExit {
  int status;
  int16_t code;
};

// zip: a truncated archive, a broken one, no memory, an entry too large, a bad comment, a
// temporary file that failed, nothing matched, writing or creating the archive failed, bad
// options, a file that vanished while read.
constexpr ToolExit kZipExits[] = {{0, 0},   {2, -39},   {3, -206}, {4, -41},  {5, -206},   {6, -2708}, {7, -4213},
                                  {8, -41}, {10, -151}, {11, -19}, {14, -20}, {15, -2540}, {16, -909}, {18, -19}};
// unzip: format errors, no memory, no archive or no matching member, bad options, a full
// disk, a truncated archive.
constexpr ToolExit kUnzipExits[] = {{0, 0},   {2, -206}, {3, -206},  {4, -41},  {5, -41},  {6, -41},
                                    {7, -41}, {9, -43},  {10, -909}, {11, -43}, {50, -34}, {51, -39}};

int16_t codeOfExit(std::span<const ToolExit> table, int status) {
  for (const auto& e : table)
    if (e.status == status) return e.code;
  return kArchiveToolFailedErr;
}

}  // namespace

int16_t zipExitResult(int status) { return codeOfExit(kZipExits, status); }
int16_t unzipExitResult(int status) { return codeOfExit(kUnzipExits, status); }

}  // namespace ha::ops
