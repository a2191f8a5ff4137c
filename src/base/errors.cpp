/*
 * Builds error values from a domain and a code, and lets callers ask what went wrong without
 * knowing which layer failed. The factories that may return nothing end in errorInDomain(), which
 * turns code 0 into no error, while the named ones construct directly. The condition tests compare
 * against a table of equivalent codes per domain. Texts are put together only when asked for, and
 * may draw on a process-wide, locked registry of translators keyed by domain.
 */
#include "base/errors.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>

namespace ha {
namespace {

// The POSIX code every caught exception is reported with.
constexpr int64_t kExceptionErrCode = 4;

// The same condition in each domain, so that callers need not care which layer failed.
struct AlikeCodes {
  // Lists, since a domain can have several codes for one condition: kPermission takes both 513 and
  // 257 in Cocoa.
  std::initializer_list<int64_t> cocoa, posix, osStatus;
};
constexpr AlikeCodes kCanceled{{kCocoaUserCancelledError}, {kDarwinECANCELED}, {kUserCanceledErr}};
constexpr AlikeCodes kNotFound{{kCocoaFileNoSuchFileError}, {kDarwinENOENT}, {kFileNotFoundErr}};
constexpr AlikeCodes kExists{{kCocoaFileWriteFileExistsError}, {kDarwinEEXIST}, {kDuplicateNameErr}};
constexpr AlikeCodes kPermission{{kCocoaFileWriteNoPermissionError, kCocoaFileReadNoPermissionError},
                                 {kDarwinEACCES},
                                 {kPermissionErr, kWritePermissionErr, kAccessDeniedErr}};

// The domain picks the list, so equal numbers stay apart: 4 means file not found in Cocoa but
// EINTR in POSIX. An error of any other domain matches nothing.
bool matches(const Error& e, const AlikeCodes& alike) {
  const std::initializer_list<int64_t>* codes = nullptr;
  if (e.domain() == kCocoaErrorDomain)
    codes = &alike.cocoa;
  else if (e.domain() == kPOSIXErrorDomain)
    codes = &alike.posix;
  else if (e.domain() == kOSStatusErrorDomain)
    codes = &alike.osStatus;
  return codes && std::find(codes->begin(), codes->end(), e.code()) != codes->end();
}

// Registered at start-up, read while errors are described; locked anyway, as it costs
// nothing next to building a description.
struct TranslatorRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const VLBErrorDomainTranslator>, std::less<>> byDomain;
};
TranslatorRegistry& registry() {
  // Never destroyed, so code running during static destruction can still use it.
  static auto* r = new TranslatorRegistry;
  return *r;
}

}  // namespace

std::string VLBErrorDomainTranslator::descriptionForError(const Error&) const { return {}; }

Error::Error(std::string domain, int64_t code, std::optional<std::string> description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

std::optional<Error> Error::errorWithErrCode(int64_t code) {
  // For example, -43 becomes OSStatus, 2 becomes POSIX and 257 Cocoa; 0 passes the second test and
  // comes back as nothing. A Cocoa code up to 105, such as 4, would turn into POSIX here and needs
  // errorWithCocoaErrCode() instead.
  if (code < 0) return errorWithOSStatusCode(code);
  if (code <= 105) return errorWithPOSIXErrCode(code);
  return errorWithCocoaErrCode(code);
}

std::optional<Error> Error::errorWithCocoaErrCode(int64_t code, std::optional<std::string> d) {
  return errorInDomain(kCocoaErrorDomain, code, std::move(d));
}
std::optional<Error> Error::errorWithPOSIXErrCode(int64_t code, std::optional<std::string> d) {
  return errorInDomain(kPOSIXErrorDomain, code, std::move(d));
}
std::optional<Error> Error::errorWithOSStatusCode(int64_t code, std::optional<std::string> d) {
  return errorInDomain(kOSStatusErrorDomain, code, std::move(d));
}
std::optional<Error> Error::errorInDomain(std::string_view domain, int64_t code, std::optional<std::string> d) {
  if (code == 0) return std::nullopt;
  return Error(std::string(domain), code, std::move(d));
}

Error Error::userCanceledError() { return Error(std::string(kCocoaErrorDomain), kCocoaUserCancelledError); }
Error Error::fileNotFoundError() { return Error(std::string(kCocoaErrorDomain), kCocoaFileNoSuchFileError); }
Error Error::fileExistsError() { return Error(std::string(kCocoaErrorDomain), kCocoaFileWriteFileExistsError); }
Error Error::writePermissionError() { return Error(std::string(kCocoaErrorDomain), kCocoaFileWriteNoPermissionError); }
Error Error::readPermissionError() { return Error(std::string(kCocoaErrorDomain), kCocoaFileReadNoPermissionError); }
Error Error::errorWithException(std::string_view name, std::string_view reason) {
  std::string d(name);
  d += ": ";
  d += reason;
  return Error(std::string(kPOSIXErrorDomain), kExceptionErrCode, std::move(d));
}

void Error::setTranslator(std::shared_ptr<const VLBErrorDomainTranslator> translator, std::string_view domain) {
  TranslatorRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  if (translator)
    r.byDomain[std::string(domain)] = std::move(translator);
  else if (auto it = r.byDomain.find(domain); it != r.byDomain.end())
    r.byDomain.erase(it);
}

std::shared_ptr<const VLBErrorDomainTranslator> Error::translatorForErrorDomain(std::string_view domain) {
  TranslatorRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.byDomain.find(domain);
  // The caller gets shared ownership, so the translator outlives a concurrent replacement and runs
  // without the lock held.
  return it == r.byDomain.end() ? nullptr : it->second;
}

bool Error::isCanceledError() const { return matches(*this, kCanceled); }
bool Error::isFileNotFoundError() const { return matches(*this, kNotFound); }
bool Error::isFileExistsError() const { return matches(*this, kExists); }
bool Error::isPermissionError() const { return matches(*this, kPermission); }

std::string Error::localizedDescription() const {
  // An empty description counts as given and is returned as it is.
  if (description_) return *description_;
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::humanReadableDescription() const {
  // Recursion makes the innermost error's text win. As the last fallback below is never empty,
  // this error's own translator and description matter only without an underlying error. The chain
  // must not form a cycle, or this never ends.
  if (underlying_) {
    if (std::string s = underlying_->humanReadableDescription(); !s.empty()) return s;
  }
  if (auto translator = translatorForErrorDomain(domain_)) {
    if (std::string s = translator->descriptionForError(*this); !s.empty()) return s;
  }
  if (std::string s = localizedDescription(); !s.empty()) return s;
  // Reached only when the given description is empty: POSIX 2 with "" and no translator text
  // yields "Error code: 2".
  return "Error code: " + std::to_string(code_);
}

}  // namespace ha
