/*
 * Checks the wire format in both directions: ParseCall on good and refused calls, and the exact
 * text of answers and events. The refusals also check which id is left for the error answer, since
 * the page can match an answer only by its number.
 */
#include "bridge/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gui::bridge {
namespace {

TEST(ParseCall, ReadsIdMethodAndPositionalArgs) {
  base::Json id;
  auto c = ParseCall(R"({"id": 7, "method": "SaveTuning", "args": ["m", {"vae": "cpu"}]})", &id);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The id comes back twice, in the call and through the pointer; the pointer is what remains when
  // the call itself is refused.
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(c->method, "SaveTuning");
  EXPECT_EQ(base::WriteJSON(c->args), R"(["m",{"vae":"cpu"}])");

  // Missing args and null args both become an empty list, and field names match whatever their
  // case. The id 2.5 shows that any number will do, not just an integer.
  for (const char* none : {R"({"id": 2.5, "method": "Version"})", R"({"id": 2.5, "method": "Version", "args": null})",
                           R"({"ID": 2.5, "Method": "Version", "ARGS": []})"}) {
    SCOPED_TRACE(none);
    // A null id pointer is allowed; ParseCall then skips the early copy of the id.
    auto v = ParseCall(none, nullptr);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->id, 2.5);  // echoed as sent
    EXPECT_EQ(v->method, "Version");
    EXPECT_EQ(v->args, base::Json::array());
  }
}

TEST(ParseCall, RefusalsKeepTheIdWhenThereIsOne) {
  struct Case {
    const char* text;
    // What the id must hold after the refusal; nullptr stands for JSON null, the value it starts
    // with.
    base::Json id;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nonsense", nullptr, "bridge call: invalid JSON: "},
           {"[1, 2]", nullptr, "bridge call: json: cannot unmarshal array into value of type call"},
           {R"({"id": 3})", 3, "bridge call: no method named"},
           {R"({"id": 3, "method": 5})", 3,
            "bridge call: json: cannot unmarshal number into field call.method of type string"},
           {R"({"id": 4, "method": "OpenPath", "args": {"path": "/"}})", 4,
            "OpenPath: args must be a list, not object"},
           {R"({"id": 5, "method": "OpenPath", "args": "/"})", 5, "OpenPath: args must be a list, not string"},
           // The page matches answers by a number; no other id is echoed.
           {R"({"method": "Version"})", nullptr, "bridge call: no id"},
           {R"({"id": null, "method": "Version"})", nullptr, "bridge call: no id"},
           {R"({"id": "7", "method": "Version"})", nullptr, "bridge call: id must be a number, not string"},
           {R"({"id": [7], "method": "Version"})", nullptr, "bridge call: id must be a number, not array"},
           {R"({"id": {"n": 7}, "method": "Version"})", nullptr, "bridge call: id must be a number, not object"},
           {R"({"id": true, "method": "Version"})", nullptr, "bridge call: id must be a number, not bool"},
       }) {
    SCOPED_TRACE(c.text);
    base::Json id;
    auto r = ParseCall(c.text, &id);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the invalid JSON message goes on with the parser's own
    // detail.
    EXPECT_THAT(r.error().message(), testing::StartsWith(c.error));
    EXPECT_EQ(id, c.id);
  }
}

TEST(WireTexts, AnswersAndEvents) {
  EXPECT_EQ(OkAnswer(7, base::Json{{"name", "<b>&"}}), R"({"id":7,"ok":true,"result":{"name":"\u003cb\u003e\u0026"}})");
  EXPECT_EQ(OkAnswer(7, nullptr), R"({"id":7,"ok":true,"result":null})");
  // ErrorAnswer writes whatever id it is given, even a string; the rule that ids are numbers lives
  // in ParseCall.
  EXPECT_EQ(ErrorAnswer("x", "nur https erlaubt: \"http://a\""),
            R"({"id":"x","ok":false,"error":"nur https erlaubt: \"http://a\""})");
  // Invalid UTF-8 in a message becomes U+FFFD; the line separators are
  // escaped, so every wire text is also a valid script literal.
  EXPECT_EQ(ErrorAnswer(1, "bad \xff byte \xe2\x80\xa8"),
            "{\"id\":1,\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte \\u2028\"}");
  // A message that quotes a huge input is cut.
  std::string huge = ErrorAnswer(1, "kein Modell \"" + std::string(size_t(1) << 20, 'x') + "\"");
  // The cut counts bytes before JSON escaping: the opening words with their quote take 13 of the
  // 2048, which leaves 2035 times x. The three-byte ellipsis comes on top of the limit. A failure
  // prints only the last 20 bytes.
  EXPECT_TRUE(huge == R"({"id":1,"ok":false,"error":"kein Modell \")" + std::string(kMaxErrorBytes - 13, 'x') +
                          "\xE2\x80\xA6\"}")
      << huge.substr(huge.size() - 20);
  // No payload leaves the member out, while an empty list is a payload and is written as [].
  EXPECT_EQ(EventMessage("server:status", std::nullopt), R"({"event":"server:status"})");
  EXPECT_EQ(EventMessage("images:dropped", base::Json::array()), R"({"event":"images:dropped","payload":[]})");
  EXPECT_EQ(EventMessage("server:log", base::Json{{"channel", "sd"}, {"line", "x"}}),
            R"({"event":"server:log","payload":{"channel":"sd","line":"x"}})");
}

}  // namespace
}  // namespace gui::bridge
