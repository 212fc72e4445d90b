#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EscapeJSONText, EscapesHTMLAndLineSeparators) {
  // The last character, U+2027, sits just below the two separators and must stay as it is.
  std::string text = "{\"a\":\"<b> & \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xA7\"}";
  EXPECT_EQ(EscapeJSONText(text), "{\"a\":\"\\u003cb\\u003e \\u0026 \\u2028 \\u2029 \xE2\x80\xA7\"}");
  EXPECT_EQ(EscapeJSONText(text, false), "{\"a\":\"<b> & \\u2028 \\u2029 \xE2\x80\xA7\"}");
  EXPECT_EQ(WriteJSON(Json{{"a", "<b> & \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xA7"}}), EscapeJSONText(text));
}

}  // namespace
}  // namespace base
