/*
 * Turns what the TLS library leaves in its error queue, and what it writes to a memory BIO, into
 * strings the caller owns.
 */
#include "net/openssl_text.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include "base/console_log.h"

namespace ha {

OpenSSLError takeOpenSSLError() {
  OpenSSLError error;
  error.code = ERR_get_error();
  if (auto text = openSSLReasonText(error.code)) error.reason = *text;
  // ERR_get_error() took only the oldest entry off the queue; the later ones go too, or they would
  // be read as the cause of some later failure.
  ERR_clear_error();
  return error;
}

std::optional<std::string> openSSLReasonText(unsigned long code) {
  if (code == 0) return std::nullopt;
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return std::nullopt;
  return std::string(reason);
}

void logOpenSSLErrors(const char* context) {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    logError("%s: %s", context, text);
  }
}

std::optional<std::string> pemFromBio(const std::function<bool(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return std::nullopt;
  std::optional<std::string> result;
  if (write(bio)) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size >= 0) result.emplace(data, size_t(size));
  }
  // `result` already holds its own copy, since the memory behind `data` goes with the BIO.
  BIO_free(bio);
  return result;
}

}  // namespace ha
