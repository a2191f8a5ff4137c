#include "filemanager/ops/zip_exit_codes.h"

namespace ha::ops {

int16_t zipExitResult(int status) {
  switch (status) {
    case 0: return 0;
    case 2: return -39;             // unexpected end of the archive
    case 3: case 5: return -206;    // a broken archive
    case 4: case 8: return -41;     // out of memory
    case 6: return -2708;           // entry too large
    case 7: return -4213;           // invalid comment format
    case 10: return -151;           // temporary file failure
    case 11: case 18: return -19;   // nothing matched; a file vanished while read
    case 14: return -20;            // writing the archive failed
    case 15: return -2540;          // could not create the archive
    case 16: return -909;           // bad command-line parameters
    default: return kArchiveToolFailedErr;
  }
}

int16_t unzipExitResult(int status) {
  switch (status) {
    case 0: return 0;
    case 2: case 3: return -206;             // format errors in the archive
    case 4: case 5: case 6: case 7: return -41;  // out of memory
    case 9: case 11: return -43;             // no archive; no matching member
    case 10: return -909;                    // invalid options
    case 50: return -34;                     // the disk is full
    case 51: return -39;                     // unexpected end of the archive
    default: return kArchiveToolFailedErr;
  }
}

}  // namespace ha::ops
