#include "base/darwin_errno.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "base/console_log.h"
#include "base/errors.h"

namespace ha {
namespace {

constexpr int kNone = -1;  // no Darwin counterpart

// Index: Linux errno (asm-generic numbering, 0..133). 1..34 are the same on both systems.
// clang-format off
constexpr std::array<int, 134> kLinuxToDarwin = {
    0,                            // 0
    kDarwinEPERM,                 // 1 EPERM
    kDarwinENOENT,                // 2 ENOENT
    kDarwinESRCH,                 // 3 ESRCH
    kDarwinEINTR,                 // 4 EINTR
    kDarwinEIO,                   // 5 EIO
    kDarwinENXIO,                 // 6 ENXIO
    kDarwinE2BIG,                 // 7 E2BIG
    kDarwinENOEXEC,               // 8 ENOEXEC
    kDarwinEBADF,                 // 9 EBADF
    kDarwinECHILD,                // 10 ECHILD
    kDarwinEAGAIN,                // 11 EAGAIN / EWOULDBLOCK
    kDarwinENOMEM,                // 12 ENOMEM
    kDarwinEACCES,                // 13 EACCES
    kDarwinEFAULT,                // 14 EFAULT
    kDarwinENOTBLK,               // 15 ENOTBLK
    kDarwinEBUSY,                 // 16 EBUSY
    kDarwinEEXIST,                // 17 EEXIST
    kDarwinEXDEV,                 // 18 EXDEV
    kDarwinENODEV,                // 19 ENODEV
    kDarwinENOTDIR,               // 20 ENOTDIR
    kDarwinEISDIR,                // 21 EISDIR
    kDarwinEINVAL,                // 22 EINVAL
    kDarwinENFILE,                // 23 ENFILE
    kDarwinEMFILE,                // 24 EMFILE
    kDarwinENOTTY,                // 25 ENOTTY
    kDarwinETXTBSY,               // 26 ETXTBSY
    kDarwinEFBIG,                 // 27 EFBIG
    kDarwinENOSPC,                // 28 ENOSPC
    kDarwinESPIPE,                // 29 ESPIPE
    kDarwinEROFS,                 // 30 EROFS
    kDarwinEMLINK,                // 31 EMLINK
    kDarwinEPIPE,                 // 32 EPIPE
    kDarwinEDOM,                  // 33 EDOM
    kDarwinERANGE,                // 34 ERANGE
    kDarwinEDEADLK,               // 35 EDEADLK
    kDarwinENAMETOOLONG,          // 36 ENAMETOOLONG
    kDarwinENOLCK,                // 37 ENOLCK
    kDarwinENOSYS,                // 38 ENOSYS
    kDarwinENOTEMPTY,             // 39 ENOTEMPTY
    kDarwinELOOP,                 // 40 ELOOP
    kNone,                        // 41 (unused)
    kDarwinENOMSG,                // 42 ENOMSG
    kDarwinEIDRM,                 // 43 EIDRM
    kNone,                        // 44 ECHRNG
    kNone,                        // 45 EL2NSYNC
    kNone,                        // 46 EL3HLT
    kNone,                        // 47 EL3RST
    kNone,                        // 48 ELNRNG
    kNone,                        // 49 EUNATCH
    kNone,                        // 50 ENOCSI
    kNone,                        // 51 EL2HLT
    kNone,                        // 52 EBADE
    kNone,                        // 53 EBADR
    kNone,                        // 54 EXFULL
    kNone,                        // 55 ENOANO
    kNone,                        // 56 EBADRQC
    kNone,                        // 57 EBADSLT
    kNone,                        // 58 (unused)
    kNone,                        // 59 EBFONT
    kDarwinENOSTR,                // 60 ENOSTR
    kDarwinENOATTR,               // 61 ENODATA: Linux's ENOATTR, what the xattr calls report
    kDarwinETIME,                 // 62 ETIME
    kDarwinENOSR,                 // 63 ENOSR
    kNone,                        // 64 ENONET
    kNone,                        // 65 ENOPKG
    kDarwinEREMOTE,               // 66 EREMOTE
    kDarwinENOLINK,               // 67 ENOLINK
    kNone,                        // 68 EADV
    kNone,                        // 69 ESRMNT
    kNone,                        // 70 ECOMM
    kDarwinEPROTO,                // 71 EPROTO
    kDarwinEMULTIHOP,             // 72 EMULTIHOP
    kNone,                        // 73 EDOTDOT
    kDarwinEBADMSG,               // 74 EBADMSG
    kDarwinEOVERFLOW,             // 75 EOVERFLOW
    kNone,                        // 76 ENOTUNIQ
    kNone,                        // 77 EBADFD
    kNone,                        // 78 EREMCHG
    kNone,                        // 79 ELIBACC
    kNone,                        // 80 ELIBBAD
    kNone,                        // 81 ELIBSCN
    kNone,                        // 82 ELIBMAX
    kNone,                        // 83 ELIBEXEC
    kDarwinEILSEQ,                // 84 EILSEQ
    kNone,                        // 85 ERESTART
    kNone,                        // 86 ESTRPIPE
    kDarwinEUSERS,                // 87 EUSERS
    kDarwinENOTSOCK,              // 88 ENOTSOCK
    kDarwinEDESTADDRREQ,          // 89 EDESTADDRREQ
    kDarwinEMSGSIZE,              // 90 EMSGSIZE
    kDarwinEPROTOTYPE,            // 91 EPROTOTYPE
    kDarwinENOPROTOOPT,           // 92 ENOPROTOOPT
    kDarwinEPROTONOSUPPORT,       // 93 EPROTONOSUPPORT
    kDarwinESOCKTNOSUPPORT,       // 94 ESOCKTNOSUPPORT
    kDarwinENOTSUP,               // 95 EOPNOTSUPP == ENOTSUP on Linux
    kDarwinEPFNOSUPPORT,          // 96 EPFNOSUPPORT
    kDarwinEAFNOSUPPORT,          // 97 EAFNOSUPPORT
    kDarwinEADDRINUSE,            // 98 EADDRINUSE
    kDarwinEADDRNOTAVAIL,         // 99 EADDRNOTAVAIL
    kDarwinENETDOWN,              // 100 ENETDOWN
    kDarwinENETUNREACH,           // 101 ENETUNREACH
    kDarwinENETRESET,             // 102 ENETRESET
    kDarwinECONNABORTED,          // 103 ECONNABORTED
    kDarwinECONNRESET,            // 104 ECONNRESET
    kDarwinENOBUFS,               // 105 ENOBUFS
    kDarwinEISCONN,               // 106 EISCONN
    kDarwinENOTCONN,              // 107 ENOTCONN
    kDarwinESHUTDOWN,             // 108 ESHUTDOWN
    kDarwinETOOMANYREFS,          // 109 ETOOMANYREFS
    kDarwinETIMEDOUT,             // 110 ETIMEDOUT
    kDarwinECONNREFUSED,          // 111 ECONNREFUSED
    kDarwinEHOSTDOWN,             // 112 EHOSTDOWN
    kDarwinEHOSTUNREACH,          // 113 EHOSTUNREACH
    kDarwinEALREADY,              // 114 EALREADY
    kDarwinEINPROGRESS,           // 115 EINPROGRESS
    kDarwinESTALE,                // 116 ESTALE
    kNone,                        // 117 EUCLEAN
    kNone,                        // 118 ENOTNAM
    kNone,                        // 119 ENAVAIL
    kNone,                        // 120 EISNAM
    kNone,                        // 121 EREMOTEIO
    kDarwinEDQUOT,                // 122 EDQUOT
    kNone,                        // 123 ENOMEDIUM
    kNone,                        // 124 EMEDIUMTYPE
    kDarwinECANCELED,             // 125 ECANCELED
    kNone,                        // 126 ENOKEY
    kNone,                        // 127 EKEYEXPIRED
    kNone,                        // 128 EKEYREVOKED
    kNone,                        // 129 EKEYREJECTED
    kDarwinEOWNERDEAD,            // 130 EOWNERDEAD
    kDarwinENOTRECOVERABLE,       // 131 ENOTRECOVERABLE
    kNone,                        // 132 ERFKILL
    kNone,                        // 133 EHWPOISON
};

// clang-format on
}  // namespace

int darwinErrno(int linuxErrno) {
  int darwin =
      linuxErrno >= 0 && size_t(linuxErrno) < kLinuxToDarwin.size() ? kLinuxToDarwin[size_t(linuxErrno)] : kNone;
  if (darwin == kNone) {
    char buf[128];
    logError("Linux errno %d (%s) has no Darwin counterpart; reported as EIO", linuxErrno,
             strerror_r(linuxErrno, buf, sizeof buf));
    return kDarwinEIO;
  }
  return darwin;
}

int lastDarwinErrno() { return darwinErrno(errno); }

int linuxErrnoForDarwin(int darwinErrno) {
  if (darwinErrno <= 0) return darwinErrno == 0 ? 0 : -1;
  for (size_t linux = 1; linux < kLinuxToDarwin.size(); ++linux)
    if (kLinuxToDarwin[linux] == darwinErrno) return int(linux);
  return -1;
}

}  // namespace ha
