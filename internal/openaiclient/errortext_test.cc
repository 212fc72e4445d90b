/*
 * Runs ErrorText over a table of answer bodies, from error objects to free text and nothing at
 * all. Where the expected text repeats the whole body, no usable message was found and the trimmed
 * body is the fallback.
 */
#include "openaiclient/errortext.h"

#include <gtest/gtest.h>

namespace openaiclient {
namespace {

// "server_error" gives way to a non-empty string message beside it, but "prompt required" does
// not: its space means it is no code. The mixed-case row shows that member names match regardless
// of case.
TEST(ErrorText, Shapes) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"error":{"message":"bad size","type":"invalid_request_error"}})", "bad size"},
      {R"({"ERROR":{"Message":"mixed case"}})", "mixed case"},
      {R"({"error":"prompt required"})", "prompt required"},
      // A short code with the cause beside it: the engine's exceptions.
      {R"({"error":"server_error","message":"CUDA error: out of memory"})", "CUDA error: out of memory"},
      {R"({"Message":"parse error at line 1","error":"invalid_json"})", "parse error at line 1"},
      {R"({"error":"server_error","message":""})", "server_error"},
      {R"({"error":"server_error","message":7})", "server_error"},
      {R"({"error":"server_error"})", "server_error"},
      {R"({"error":"prompt required","message":"more"})", "prompt required"},
      {R"({"error":{"message":""}})", R"({"error":{"message":""}})"},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {R"({"error":null})", R"({"error":null})"},
      {R"({"error":""})", R"({"error":""})"},
      {R"({"other":1})", R"({"other":1})"},
      {"\n\n[\"a\"]\n", R"(["a"])"},
      {"\n  engine exploded  \n\n", "engine exploded"},
      {" \t\n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace openaiclient
