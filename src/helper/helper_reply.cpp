/*
 * Sorts a helper's reply into one outcome. The tests run in order of weight: no reply at all, then
 * the error number, then whether a return string exists, then whether it starts with the error
 * marker.
 */
#include "helper/helper_reply.h"

#include <cctype>
#include <string_view>

#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"

namespace ha {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

HelperReply parseHelperReply(const std::optional<Value>& reply) {
  HelperReply parsed;
  if (!reply) return parsed;
  // A reply of another type leaves the empty dictionary in place, so the text lookup below finds
  // nothing.
  if (reply->isDictionary()) parsed.dictionary = *reply;
  const int error = MoreSecGetErrorFromResponse(&parsed.dictionary);
  const Value* text = parsed.dictionary.find(kHelperReturnStringKey);
  // Tested before the text, so a refusal counts even when the reply also carries a return string.
  if (error == kHelperAuthorizationDenied || error == kHelperAuthorizationCanceled ||
      error == kHelperAuthorizationUnreachable) {
    parsed.outcome = HelperReply::Outcome::NotAuthorized;
  } else if (!text || !text->isString()) {
    parsed.outcome = HelperReply::Outcome::NoAnswer;
  } else if (std::string_view rest = text->stringValue(); rest.starts_with(kHelperErrorMarker)) {
    parsed.outcome = HelperReply::Outcome::ToolError;
    // "HalvoAgentError: no such job" gives "no such job"; the bare marker gives an empty reason.
    parsed.reason = std::string(trimmed(rest.substr(std::string_view(kHelperErrorMarker).size())));
  } else {
    parsed.outcome = HelperReply::Outcome::Done;
  }
  return parsed;
}

}  // namespace ha
