// labels: unit
// The classic codes of zip's and unzip's exit statuses, every status of their tables and
// some of "any other".
#include <gtest/gtest.h>

#include "filemanager/ops/zip_exit_codes.h"

namespace {

struct StatusCase {
  int status;
  int16_t zip, unzip;
};

const StatusCase kStatuses[] = {
    {0, 0, 0},          {1, -9070, -9070},  {2, -39, -206},     {3, -206, -206},    {4, -41, -41},
    {5, -206, -41},     {6, -2708, -41},    {7, -4213, -41},    {8, -41, -9070},    {9, -9070, -43},
    {10, -151, -909},   {11, -19, -43},     {12, -9070, -9070}, {13, -9070, -9070}, {14, -20, -9070},
    {15, -2540, -9070}, {16, -909, -9070},  {17, -9070, -9070}, {18, -19, -9070},   {19, -9070, -9070},
    {50, -9070, -34},   {51, -9070, -39},   {80, -9070, -9070}, {-1, -9070, -9070},
};

TEST(ZipExitCodes, EachStatusHasTheCodeOfItsTable) {
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ha::ops::zipExitResult(c.status), c.zip);
    EXPECT_EQ(ha::ops::unzipExitResult(c.status), c.unzip);
  }
}

}  // namespace
