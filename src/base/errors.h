#pragma once
// Error objects in the client's three error domains, and the codes the client knows by
// number. Codes that travel to the client are Darwin's and the classic file manager's,
// never Linux's: Linux errno becomes a Darwin errno in darwin_errno.h.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// Classic result codes (negative, OSStatus domain).
inline constexpr int kNoErr = 0;
inline constexpr int kDiskFullErr = -34;         // dskFulErr
inline constexpr int kNoSuchVolumeErr = -35;     // nsvErr
inline constexpr int kIOErr = -36;               // ioErr
inline constexpr int kEOFErr = -39;              // eofErr
inline constexpr int kTooManyFilesOpenErr = -42; // tmfoErr
inline constexpr int kFileNotFoundErr = -43;     // fnfErr
inline constexpr int kDuplicateNameErr = -48;    // dupFNErr
inline constexpr int kParamErr = -50;            // paramErr
inline constexpr int kPermissionErr = -54;       // permErr
inline constexpr int kWritePermissionErr = -61;  // wrPermErr
inline constexpr int kMemFullErr = -108;         // memFullErr
inline constexpr int kUserCanceledErr = -128;    // userCanceledErr
inline constexpr int kUnknownRequestErr = -909;  // unknown or unusable request
inline constexpr int kFolderChangedErr = -1304;  // folder changed while it was read
inline constexpr int kBadForkNameErr = -1402;    // errFSBadForkName
inline constexpr int kNoMoreItemsErr = -1417;    // errFSNoMoreItems
inline constexpr int kRefsDifferentErr = -1420;  // errFSRefsDifferent
inline constexpr int kStreamedForkIORefusedErr = -1426;
inline constexpr int kPathTooLongErr = -2110;  // pathTooLongErr: a path longer than the buffer
inline constexpr int kAccessDeniedErr = -5000;  // afpAccessDenied

// Cocoa error codes.
inline constexpr int kCocoaFileNoSuchFileError = 4;
inline constexpr int kCocoaFileReadNoPermissionError = 257;
inline constexpr int kCocoaFileWriteNoPermissionError = 513;
inline constexpr int kCocoaFileWriteFileExistsError = 516;
inline constexpr int kCocoaFileWriteUnknownError = 512;
inline constexpr int kCocoaFileWriteInvalidFileNameError = 514;
inline constexpr int kCocoaFileWriteOutOfSpaceError = 640;
inline constexpr int kCocoaFileWriteVolumeReadOnlyError = 642;
inline constexpr int kCocoaUserCancelledError = 3072;

// Darwin errno numbers (the client's <errno.h>). Linux's E* macros differ from 35 up.
inline constexpr int kDarwinEPERM = 1;
inline constexpr int kDarwinENOENT = 2;
inline constexpr int kDarwinESRCH = 3;
inline constexpr int kDarwinEINTR = 4;
inline constexpr int kDarwinEIO = 5;
inline constexpr int kDarwinENXIO = 6;
inline constexpr int kDarwinE2BIG = 7;
inline constexpr int kDarwinENOEXEC = 8;
inline constexpr int kDarwinEBADF = 9;
inline constexpr int kDarwinECHILD = 10;
inline constexpr int kDarwinEDEADLK = 11;
inline constexpr int kDarwinENOMEM = 12;
inline constexpr int kDarwinEACCES = 13;
inline constexpr int kDarwinEFAULT = 14;
inline constexpr int kDarwinENOTBLK = 15;
inline constexpr int kDarwinEBUSY = 16;
inline constexpr int kDarwinEEXIST = 17;
inline constexpr int kDarwinEXDEV = 18;
inline constexpr int kDarwinENODEV = 19;
inline constexpr int kDarwinENOTDIR = 20;
inline constexpr int kDarwinEISDIR = 21;
inline constexpr int kDarwinEINVAL = 22;
inline constexpr int kDarwinENFILE = 23;
inline constexpr int kDarwinEMFILE = 24;
inline constexpr int kDarwinENOTTY = 25;
inline constexpr int kDarwinETXTBSY = 26;
inline constexpr int kDarwinEFBIG = 27;
inline constexpr int kDarwinENOSPC = 28;
inline constexpr int kDarwinESPIPE = 29;
inline constexpr int kDarwinEROFS = 30;
inline constexpr int kDarwinEMLINK = 31;
inline constexpr int kDarwinEPIPE = 32;
inline constexpr int kDarwinEDOM = 33;
inline constexpr int kDarwinERANGE = 34;
inline constexpr int kDarwinEAGAIN = 35;
inline constexpr int kDarwinEINPROGRESS = 36;
inline constexpr int kDarwinEALREADY = 37;
inline constexpr int kDarwinENOTSOCK = 38;
inline constexpr int kDarwinEDESTADDRREQ = 39;
inline constexpr int kDarwinEMSGSIZE = 40;
inline constexpr int kDarwinEPROTOTYPE = 41;
inline constexpr int kDarwinENOPROTOOPT = 42;
inline constexpr int kDarwinEPROTONOSUPPORT = 43;
inline constexpr int kDarwinESOCKTNOSUPPORT = 44;
inline constexpr int kDarwinENOTSUP = 45;
inline constexpr int kDarwinEPFNOSUPPORT = 46;
inline constexpr int kDarwinEAFNOSUPPORT = 47;
inline constexpr int kDarwinEADDRINUSE = 48;
inline constexpr int kDarwinEADDRNOTAVAIL = 49;
inline constexpr int kDarwinENETDOWN = 50;
inline constexpr int kDarwinENETUNREACH = 51;
inline constexpr int kDarwinENETRESET = 52;
inline constexpr int kDarwinECONNABORTED = 53;
inline constexpr int kDarwinECONNRESET = 54;
inline constexpr int kDarwinENOBUFS = 55;
inline constexpr int kDarwinEISCONN = 56;
inline constexpr int kDarwinENOTCONN = 57;
inline constexpr int kDarwinESHUTDOWN = 58;
inline constexpr int kDarwinETOOMANYREFS = 59;
inline constexpr int kDarwinETIMEDOUT = 60;
inline constexpr int kDarwinECONNREFUSED = 61;
inline constexpr int kDarwinELOOP = 62;
inline constexpr int kDarwinENAMETOOLONG = 63;
inline constexpr int kDarwinEHOSTDOWN = 64;
inline constexpr int kDarwinEHOSTUNREACH = 65;
inline constexpr int kDarwinENOTEMPTY = 66;
inline constexpr int kDarwinEPROCLIM = 67;
inline constexpr int kDarwinEUSERS = 68;
inline constexpr int kDarwinEDQUOT = 69;
inline constexpr int kDarwinESTALE = 70;
inline constexpr int kDarwinEREMOTE = 71;
inline constexpr int kDarwinENOLCK = 77;
inline constexpr int kDarwinENOSYS = 78;
inline constexpr int kDarwinEFTYPE = 79;
inline constexpr int kDarwinEAUTH = 80;
inline constexpr int kDarwinEOVERFLOW = 84;
inline constexpr int kDarwinECANCELED = 89;
inline constexpr int kDarwinEIDRM = 90;
inline constexpr int kDarwinENOMSG = 91;
inline constexpr int kDarwinEILSEQ = 92;
inline constexpr int kDarwinENOATTR = 93;
inline constexpr int kDarwinEBADMSG = 94;
inline constexpr int kDarwinEMULTIHOP = 95;
inline constexpr int kDarwinENODATA = 96;
inline constexpr int kDarwinENOLINK = 97;
inline constexpr int kDarwinENOSR = 98;
inline constexpr int kDarwinENOSTR = 99;
inline constexpr int kDarwinEPROTO = 100;
inline constexpr int kDarwinETIME = 101;
inline constexpr int kDarwinEOPNOTSUPP = 102;
inline constexpr int kDarwinENOTRECOVERABLE = 104;
inline constexpr int kDarwinEOWNERDEAD = 105;

// The three domains an error code is sorted into.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

class Error;

// Describes the errors of one domain. The base class has no translation: "".
class VLBErrorDomainTranslator {
 public:
  virtual ~VLBErrorDomainTranslator() = default;
  virtual std::string descriptionForError(const Error& error) const;
};

// An error: a domain, a code, an optional description and an optional underlying error.
// Factories return nothing for code 0: no error.
class Error {
 public:
  Error(std::string domain, int64_t code, std::optional<std::string> description = std::nullopt);

  // By range: negative -> OSStatus, 1..105 -> POSIX (Darwin errno), above -> Cocoa.
  static std::optional<Error> errorWithErrCode(int64_t code);
  static std::optional<Error> errorWithCocoaErrCode(int64_t code, std::optional<std::string> description = {});
  static std::optional<Error> errorWithPOSIXErrCode(int64_t code, std::optional<std::string> description = {});
  static std::optional<Error> errorWithOSStatusCode(int64_t code, std::optional<std::string> description = {});
  static std::optional<Error> errorInDomain(std::string_view domain, int64_t code,
                                            std::optional<std::string> description = {});
  static Error userCanceledError();
  static Error fileNotFoundError();
  static Error fileExistsError();
  static Error writePermissionError();
  static Error readPermissionError();
  // POSIX 4 described as "<name>: <reason>".
  static Error errorWithException(std::string_view name, std::string_view reason);

  // One process-wide registry; a null translator removes the domain's entry.
  static void setTranslator(std::shared_ptr<const VLBErrorDomainTranslator> translator, std::string_view domain);
  static std::shared_ptr<const VLBErrorDomainTranslator> translatorForErrorDomain(std::string_view domain);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::optional<std::string>& description() const { return description_; }
  void setUnderlyingError(std::shared_ptr<const Error> underlying) { underlying_ = std::move(underlying); }

  // Alike across the three domains (codes in the table of errors.cpp).
  bool isCanceledError() const;
  bool isFileNotFoundError() const;
  bool isFileExistsError() const;
  bool isPermissionError() const;
  bool isNoError() const { return code_ == 0; }

  // The given description, else the generic "The operation couldn't be completed." text.
  std::string localizedDescription() const;
  // The underlying error's text, else the domain translator's, else the localized
  // description, else "Error code: <code>".
  std::string humanReadableDescription() const;

 private:
  std::string domain_;
  int64_t code_;
  std::optional<std::string> description_;
  std::shared_ptr<const Error> underlying_;
};

}  // namespace ha
