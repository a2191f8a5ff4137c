#pragma once
// The texts of the push-message service, as pure functions: the reply parser, the JSON
// form of a message payload and the request checksum.
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

// A reply body: text beginning with "{" is a JSON object; any other text is pieces
// separated by "<br>", each "key=value" piece (exactly one "=") an entry. Nothing when the
// text is neither a non-empty object nor holds a single entry, or the JSON is malformed or
// nested deeper than the service ever answers.
std::optional<Value::Dictionary> parsePushReply(std::string_view text);

// The JSON text of a payload dictionary; nothing when it holds anything JSON cannot carry
// (data, dates, objects, non-finite numbers, text that is not UTF-8).
std::optional<std::string> jsonObjectText(const Value::Dictionary& payload);

// The request checksum: MD5 of `text` as lower-case hex behind `padA` repeated to 68
// characters, that 100-character text extended to 200 with `padB` repeated from its start,
// and the SHA-1 of those 200 characters in lower-case hex.
std::string pushChecksum(std::string_view text, std::string_view padA, std::string_view padB);

}  // namespace ha
