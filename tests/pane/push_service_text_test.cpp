// labels: unit parser
#include "pane/core/push_service_text.h"

#include <gtest/gtest.h>

namespace ha {
namespace {

// Runs two table-driven checks on the text exchanged with a push service: replies parsed into
// dictionaries, and payloads written out as JSON. In both tables an empty optional means the text
// or payload is refused as a whole. Replies come as a JSON object or as key=value pairs split by
// <br>. A malformed pair is skipped if another pair is readable: "a=b=c<br>k=v<br>=x<br>e=<br>k=w"
// drops a=b=c, keeps the empty key and the empty value, and lets the later k win.
TEST(PushServiceTextTest, RepliesReadAsTheirFormSays) {
  // Balanced brackets, so only the 40 levels of nesting can get this text refused.
  const std::string deep = "{\"a\": " + std::string(40, '[') + std::string(40, ']') + "}";
  const std::string tooDeepForTheParserStack = "{\"a\": " + std::string(100000, '[');
  struct Case {
    std::string text;
    // No row expects an empty dictionary: "{}" counts as no reply, just like "".
    std::optional<Value::Dictionary> reply;
  } cases[] = {
      {"result=success<br>ref_id=42", Value::Dictionary{{"result", Value("success")}, {"ref_id", Value("42")}}},
      {"a=b=c<br>k=v<br>=x<br>e=<br>k=w", Value::Dictionary{{"k", Value("w")}, {"", Value("x")}, {"e", Value("")}}},
      {"k=v<br>", Value::Dictionary{{"k", Value("v")}}},
      {"k=<br>x", Value::Dictionary{{"k", Value("")}}},
      {R"({"result": "fail", "n": 3, "big": 18446744073709551615, "neg": -2, "f": 0.5, "ok": true, "s": "a=b",
           "list": [1, null], "sub": {"x": "y"}})",
       Value::Dictionary{{"result", Value("fail")},
                         {"n", Value(int64_t(3))},
                         {"big", Value(uint64_t(18446744073709551615ull))},
                         {"neg", Value(int64_t(-2))},
                         {"f", Value(0.5)},
                         {"ok", Value::boolean(true)},
                         {"s", Value("a=b")},
                         {"list", Value(Value::Array{Value(int64_t(1)), Value()})},
                         {"sub", Value(Value::Dictionary{{"x", Value("y")}})}}},
      {"a=b=c", std::nullopt},
      {"a=b=c<br>x=y=z", std::nullopt},
      {"", std::nullopt},
      {"no pairs here", std::nullopt},
      {"{broken", std::nullopt},
      {"{\"result\": \"success\"} trailing", std::nullopt},
      {"{}", std::nullopt},
      {" {\"a\": 1}", std::nullopt},  // not JSON (no "{" first) and no pair either
      {deep, std::nullopt},
      {tooDeepForTheParserStack, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because one case is over 100,000 long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto reply = parsePushReply(c.text);
    // A mismatch must end the test here, since the comparison below dereferences both optionals.
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (reply) {
      EXPECT_EQ(Value(*reply), Value(*c.reply)) << Value(*reply).describe();
    }
  }
}

TEST(PushServiceTextTest, PayloadsJSONCannotCarryAreRefused) {
  // Has list before flag while the expected text has flag first, so key order is pinned too, as is
  // é staying unescaped.
  Value::Dictionary nested{{"list", Value(Value::Array{Value(1), Value("é")})}, {"flag", Value::boolean(false)}};
  struct Case {
    const char* what;
    Value::Dictionary payload;
    std::optional<std::string> json;
  } cases[] = {
      {"plain values", nested, R"({"flag":false,"list":[1,"é"]})"},
      {"empty", {}, "{}"},
      {"data", {{"d", Value::data(Bytes{1})}}, std::nullopt},
      {"date", {{"d", Value::date(0)}}, std::nullopt},
      {"not a number", {{"d", Value(std::numeric_limits<double>::quiet_NaN())}}, std::nullopt},
      {"not UTF-8", {{"d", Value(std::string("\xff"))}}, std::nullopt},
      {"nested data", {{"d", Value(Value::Array{Value::data(Bytes{1})})}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole optionals keeps a refusal distinct from the "{}" of an empty payload.
    EXPECT_EQ(jsonObjectText(c.payload), c.json);
  }
}

}  // namespace
}  // namespace ha
