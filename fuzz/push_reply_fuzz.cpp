// Replies of the push-message service: JSON objects and "key=value<br>" pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pane/core/push_service_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = ha::parsePushReply(text)) {
    if (reply->empty()) __builtin_trap();  // a reply always holds an entry
    (void)ha::jsonObjectText(*reply);
  }
  return 0;
}
