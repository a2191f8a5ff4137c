/*
 * Sets a header field in place, so a replaced field keeps its position and the spelling of its
 * name, while a new one goes last.
 */
#include "agent/ddns/url_request.h"

#include <strings.h>

namespace ha {
namespace {

bool sameField(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void URLRequest::setValue(std::string value, std::string_view field) {
  for (auto& [name, v] : headerFields) {
    if (sameField(name, field)) {
      v = std::move(value);
      return;
    }
  }
  headerFields.emplace_back(std::string(field), std::move(value));
}

}  // namespace ha
