/*
 * Checks the JSON functions for large texts against the plain ones, whose result serves as the
 * expected value: ParseJSONLarge must agree with ParseJSON on both accepted and refused documents,
 * and AppendJSONString with WriteJSON. One test walks a LargeJSON through its use: parse a text,
 * ask Text for single nodes of the tree, then Take the whole value. The last test decodes records
 * whose integer lies at the edges of the 64-bit range.
 */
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
  // In the array and duplicate-key cases the big values differ in their last byte ("B", or 1
  // against 2), so swapping one for another fails the comparison.
  const Case cases[] = {
      {"small", R"({"a":[1,"x"]})"},
      {"big values in arrays and objects",
       "{\"images\":[\"" + big + "\",\"" + big + "B\"],\"n\":{\"s\":\"" + big + "\"}}"},
      {"big key stays a key", "{\"" + bigKey + "\" : \"" + big + "\"}"},
      {"escapes and non-ASCII are left to the parser", "[\"" + big + "\\n\",\"" + big + "\xC3\xA4\"]"},
      {"duplicate keys keep the last", "{\"a\":\"" + big + "1\",\"a\":\"" + big + "2\"}"},
      {"a string that looks like a placeholder", "[\"\\u00000123456789abcdef:0\",\"" + big + "\"]"},
      {"whitespace before a colon", "{\"" + bigKey + "\"\n\t :1, \"b\": \"" + big + "\" }"},
  };
  for (const Case& c : cases) {
    auto want = ParseJSON(c.doc);
    auto got = ParseJSONLarge(c.doc);
    // Both results must hold a value before they are dereferenced below, so these checks end the
    // test instead of going on.
    ASSERT_TRUE(want.has_value()) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *want) << c.name;
  }
}

TEST(LargeJSON, ReadsLongStringsInPlace) {
  std::string big(5000, 'Q');
  std::string text = "{\"images\":[\"" + big + "\",\"short\",\"" + big + "\\n\"],\"n\":1}";
  auto doc = LargeJSON::Parse(text);
  ASSERT_TRUE(doc.has_value());
  const Json& images = doc->doc()["images"];
  auto first = doc->Text(images[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, big);
  EXPECT_GE(first->data(), text.data());  // a view of the text, not a copy
  EXPECT_LT(first->data(), text.data() + text.size());
  EXPECT_EQ(doc->Text(images[1]), "short");
  EXPECT_EQ(doc->Text(images[2]), big + "\n");  // escapes are the parser's: read from the tree
  // The node is the number 1: Text gives nothing for it rather than its digits.
  EXPECT_EQ(doc->Text(doc->doc()["n"]), std::nullopt);
  // Take consumes doc, so it comes last; images refers into doc and must not be read after it.
  EXPECT_EQ(std::move(*doc).Take(), ParseJSON(text).value());
}

TEST(ParseJSONLarge, RefusesWhatParseJSONRefuses) {
  std::string big(5000, 'A');
  const std::string docs[] = {
      "{\"a\":\"" + big + "\"",                                             // missing brace
      "{\"a\":\"" + big,                                                    // unterminated string
      "{\"a\":\"" + big + "\"} trailing",                                   // trailing data
      "[\"" + big + "\", \"\xff\"]",                                        // invalid UTF-8 elsewhere
      "{\"a\" \"" + big + "\"}",                                            // missing colon
      std::string(2000, '[') + "\"" + big + "\"" + std::string(2000, ']'),  // too deep
  };
  for (const std::string& d : docs) {
    // The plain parser is checked too, which proves that each document really is one that
    // ParseJSON refuses.
    EXPECT_FALSE(ParseJSON(d).has_value());
    EXPECT_FALSE(ParseJSONLarge(d).has_value()) << d.substr(0, 40);
  }
}

TEST(AppendJSONString, MatchesWriteJSON) {
  const std::string texts[] = {"", "iVBORw0KGgo+/=", "a\"b\\c", "<&>", "line\nbreak", "\xC3\xA4", "\xff", "\x01"};
  for (const std::string& t : texts) {
    for (bool html : {true, false}) {
      // Starting from "x" shows that the text is added behind what out already holds.
      std::string out = "x";
      AppendJSONString(out, t, html);
      WriteOptions opt;
      opt.escapeHTML = html;
      EXPECT_EQ(out, "x" + WriteJSON(Json(t), opt)) << t;
    }
  }
  // Every byte value at every place of blocks of 16 and their tails.
  for (int c = 0; c < 256; c++) {
    for (size_t len : {1, 15, 16, 17, 40}) {
      std::string t(len, 'A');
      // The modulo picks one index for each length: the quote, byte 34, lands at 2 for length 16,
      // at 0 for 17 and at 34 for 40, past the second full block.
      t[static_cast<size_t>(c) % len] = static_cast<char>(c);
      for (bool html : {true, false}) {
        std::string out;
        AppendJSONString(out, t, html);
        WriteOptions opt;
        opt.escapeHTML = html;
        ASSERT_EQ(out, WriteJSON(Json(t), opt)) << c << " in " << len;
      }
    }
  }
}

struct withInt {
  long long n = 0;
};
void ReadFields(JsonReader& r, withInt& v) {
  r.Field("n", v.n);
}

TEST(JsonReader, RefusesIntegersBeyondInt64) {
  struct Case {
    const char* doc;
    bool ok;
    long long want;
  };
  // The first two rows are the largest and smallest long long, the third is one above the largest.
  // The smallest is written as a subtraction because 9223372036854775808 alone does not fit a long
  // long literal.
  const Case cases[] = {
      {R"({"n":9223372036854775807})", true, 9223372036854775807LL},
      {R"({"n":-9223372036854775808})", true, -9223372036854775807LL - 1},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
  };
  for (const Case& c : cases) {
    withInt v;
    Status st = DecodeRecord(std::string_view(c.doc), v, "withInt");
    EXPECT_EQ(st.has_value(), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(v.n, c.want) << c.doc;
    }
  }
}

}  // namespace
}  // namespace base
