// labels: unit
#include "base/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "base/darwin_errno.h"

using ha::Error;

// The code number alone picks the domain here. 105 and 106 sit on either side of the border: 105
// still gives the POSIX domain, 106 already gives Cocoa, and the negative -43 gives OSStatus.
TEST(Errors, DomainIsChosenByCode) {
  struct Case {
    int64_t code;
    std::string_view domain;
  };
  const Case cases[] = {{-43, ha::kOSStatusErrorDomain},
                        {2, ha::kPOSIXErrorDomain},
                        {105, ha::kPOSIXErrorDomain},
                        {106, ha::kCocoaErrorDomain},
                        {3072, ha::kCocoaErrorDomain}};
  for (const Case& c : cases) {
    auto e = Error::errorWithErrCode(c.code);
    // A fatal check, because the next lines dereference e.
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->domain(), c.domain) << c.code;
    EXPECT_EQ(e->code(), c.code);
  }
  // Code 0 means success, so the factories return nothing for it, even with a description or an
  // unfamiliar domain.
  EXPECT_FALSE(Error::errorWithErrCode(0));
  EXPECT_FALSE(Error::errorWithPOSIXErrCode(0, "ignored"));
  EXPECT_FALSE(Error::errorInDomain("Other", 0));
  EXPECT_EQ(Error::errorWithOSStatusCode(-50, "bad")->description(), "bad");
}

TEST(Errors, PredicatesAgreeAcrossDomains) {
  enum Kind { None, Canceled, NotFound, Exists, Permission };
  struct Case {
    std::string_view domain;
    int64_t code;
    Kind kind;
  };
  // Domain and number must match together: 2 is "not found" in POSIX but nothing in Cocoa or
  // OtherDomain. The None rows hold such near misses.
  const Case cases[] = {
      {ha::kCocoaErrorDomain, 3072, Canceled},
      {ha::kPOSIXErrorDomain, 89, Canceled},
      {ha::kOSStatusErrorDomain, -128, Canceled},
      {ha::kCocoaErrorDomain, 4, NotFound},
      {ha::kPOSIXErrorDomain, 2, NotFound},
      {ha::kOSStatusErrorDomain, -43, NotFound},
      {ha::kCocoaErrorDomain, 516, Exists},
      {ha::kPOSIXErrorDomain, 17, Exists},
      {ha::kOSStatusErrorDomain, -48, Exists},
      {ha::kCocoaErrorDomain, 513, Permission},
      {ha::kCocoaErrorDomain, 257, Permission},
      {ha::kPOSIXErrorDomain, 13, Permission},
      {ha::kOSStatusErrorDomain, -54, Permission},
      {ha::kOSStatusErrorDomain, -61, Permission},
      {ha::kOSStatusErrorDomain, -5000, Permission},
      {ha::kPOSIXErrorDomain, 1, None},
      {ha::kPOSIXErrorDomain, 125, None},  // Linux's ECANCELED
      {ha::kCocoaErrorDomain, 2, None},
      {"OtherDomain", 2, None},
  };
  // All predicates run on each row, so a code claimed by two kinds fails as surely as one claimed
  // by none.
  for (const Case& c : cases) {
    Error e(std::string(c.domain), c.code);
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    EXPECT_EQ(e.isCanceledError(), c.kind == Canceled);
    EXPECT_EQ(e.isFileNotFoundError(), c.kind == NotFound);
    EXPECT_EQ(e.isFileExistsError(), c.kind == Exists);
    EXPECT_EQ(e.isPermissionError(), c.kind == Permission);
    EXPECT_FALSE(e.isNoError());
  }
  EXPECT_TRUE(Error::userCanceledError().isCanceledError());
  EXPECT_TRUE(Error::fileNotFoundError().isFileNotFoundError());
  EXPECT_TRUE(Error::fileExistsError().isFileExistsError());
  EXPECT_TRUE(Error::writePermissionError().isPermissionError());
  EXPECT_TRUE(Error::readPermissionError().isPermissionError());
  // Unlike the factories, the constructor does build an error with code 0, and isNoError then
  // reports it whatever the domain.
  EXPECT_TRUE(Error("Any", 0).isNoError());
}

// The text is looked for in order: the underlying error, the domain's translator, the error's own
// description, and last "Error code: N". An empty string at one step passes the search to the
// next.
TEST(Errors, HumanReadableDescriptionPrefersUnderlyingThenTranslator) {
  struct Translator : ha::VLBErrorDomainTranslator {
    std::string descriptionForError(const Error& e) const override { return e.code() == 7 ? "seven" : ""; }
  };
  // Translators are registered per domain in static state, so this one stays in force for later
  // tests until it is removed below.
  Error::setTranslator(std::make_shared<Translator>(), "Test");
  Error seven("Test", 7), eight("Test", 8, "given text"), blank("Test", 9, "");
  EXPECT_EQ(seven.humanReadableDescription(), "seven");
  EXPECT_EQ(eight.humanReadableDescription(), "given text");
  EXPECT_EQ(blank.humanReadableDescription(), "Error code: 9");
  Error outer(std::string(ha::kPOSIXErrorDomain), 5, "outer");
  // The underlying error has no text of its own; its "seven" comes from the translator, so the
  // search runs in full on the inner error and still beats "outer".
  outer.setUnderlyingError(std::make_shared<Error>(seven));
  EXPECT_EQ(outer.humanReadableDescription(), "seven");
  EXPECT_EQ(Error::errorWithException("NSRangeException", "index 3 beyond bounds").humanReadableDescription(),
            "NSRangeException: index 3 beyond bounds");
  EXPECT_EQ(Error::errorWithException("X", "y").code(), 4);

  // Passing null unregisters the translator. The existing error then loses its "seven", which
  // shows that the translator is consulted at each call and not when the error is built.
  Error::setTranslator(nullptr, "Test");
  EXPECT_EQ(Error::translatorForErrorDomain("Test"), nullptr);
  EXPECT_NE(seven.humanReadableDescription(), "seven");
  EXPECT_EQ(ha::VLBErrorDomainTranslator().descriptionForError(seven), "");
}

TEST(DarwinErrno, TableRowsAndFallback) {
  // Pairs are Linux number, then Darwin number. 11 and 35 trade places between the systems, so an
  // untranslated code would name a different error.
  const std::pair<int, int> rows[] = {{0, 0},    {1, 1},    {2, 2},    {13, 13},   {34, 34},  {11, 35},
                                      {35, 11},  {36, 63},  {39, 66},  {61, 93},   {95, 45},  {110, 60},
                                      {111, 61}, {125, 89}, {122, 69}, {130, 105}, {131, 104}};
  for (auto [fromLinux, darwin] : rows) EXPECT_EQ(ha::darwinErrno(fromLinux), darwin) << fromLinux;

  // Every Linux code lands on a Darwin code; apart from the EIO fallback, no two share one.
  std::set<int> seen;
  // Fallbacks write to stderr. GoogleTest allows one stderr capture at a time, so this one must be
  // closed before the loop further down opens its own.
  testing::internal::CaptureStderr();
  for (int e = 1; e <= 133; ++e) {
    int d = ha::darwinErrno(e);
    EXPECT_TRUE(d >= 1 && d <= 106) << e;
    if (d != ha::kDarwinEIO) {
      // insert reports false for a number already in the set, which exposes two Linux codes
      // sharing one Darwin code.
      EXPECT_TRUE(seen.insert(d).second) << e << " -> " << d;
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  // The space after 5 keeps a line about a code such as 51 from matching.
  EXPECT_EQ(log.find("<Error:> Linux errno 5 "), std::string::npos);  // EIO itself is no fallback

  // 134 and -1 lie outside the range walked above; they too must give EIO and a log line naming
  // the code.
  for (int unmapped : {44, 117, 121, 133, 134, -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ha::darwinErrno(unmapped), ha::kDarwinEIO) << unmapped;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("<Error:> Linux errno " + std::to_string(unmapped)),
              std::string::npos);
  }
  // Nothing may run between these two lines that could change errno.
  errno = ENAMETOOLONG;
  EXPECT_EQ(ha::lastDarwinErrno(), ha::kDarwinENAMETOOLONG);
}
