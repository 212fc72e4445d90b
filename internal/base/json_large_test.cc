#include <gtest/gtest.h>

#include "base/json.h"

namespace base {
namespace {

TEST(ParseJSONLarge, GivesWhatParseJSONGives) {
  std::string big(5000, 'A');
  std::string bigKey(5000, 'k');
  struct Case {
    const char* name;
    std::string doc;
  };
  const Case cases[] = {
      {"small", R"({"a":[1,"x"]})"},
      {"big values in arrays and objects", "{\"images\":[\"" + big + "\",\"" + big + "B\"],\"n\":{\"s\":\"" + big + "\"}}"},
      {"big key stays a key", "{\"" + bigKey + "\" : \"" + big + "\"}"},
      {"escapes and non-ASCII are left to the parser", "[\"" + big + "\\n\",\"" + big + "\xC3\xA4\"]"},
      {"duplicate keys keep the last", "{\"a\":\"" + big + "1\",\"a\":\"" + big + "2\"}"},
      {"a string that looks like a placeholder", "[\"\\u00000123456789abcdef:0\",\"" + big + "\"]"},
      {"whitespace before a colon", "{\"" + bigKey + "\"\n\t :1, \"b\": \"" + big + "\" }"},
  };
  for (const Case& c : cases) {
    auto want = ParseJSON(c.doc);
    auto got = ParseJSONLarge(c.doc);
    ASSERT_TRUE(want.has_value()) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *want) << c.name;
  }
}

TEST(ParseJSONLarge, RefusesWhatParseJSONRefuses) {
  std::string big(5000, 'A');
  const std::string docs[] = {
      "{\"a\":\"" + big + "\"",                  // missing brace
      "{\"a\":\"" + big,                         // unterminated string
      "{\"a\":\"" + big + "\"} trailing",        // trailing data
      "[\"" + big + "\", \"\xff\"]",             // invalid UTF-8 elsewhere
      "{\"a\" \"" + big + "\"}",                 // missing colon
      std::string(2000, '[') + "\"" + big + "\"" + std::string(2000, ']'),  // too deep
  };
  for (const std::string& d : docs) {
    EXPECT_FALSE(ParseJSON(d).has_value());
    EXPECT_FALSE(ParseJSONLarge(d).has_value()) << d.substr(0, 40);
  }
}

TEST(AppendJSONString, MatchesWriteJSON) {
  const std::string texts[] = {"", "iVBORw0KGgo+/=", "a\"b\\c", "<&>", "line\nbreak", "\xC3\xA4", "\xff", "\x01"};
  for (const std::string& t : texts) {
    for (bool html : {true, false}) {
      std::string out = "x";
      AppendJSONString(out, t, html);
      WriteOptions opt;
      opt.escapeHTML = html;
      EXPECT_EQ(out, "x" + WriteJSON(Json(t), opt)) << t;
    }
  }
}

}  // namespace
}  // namespace base
