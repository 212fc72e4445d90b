/*
 * Runs ParseMultipart over forms it must accept, forms it must refuse with a telling message, and
 * forms damaged at random. Accepting and refusing are tables of cases, each driven by one loop, so
 * a new case is a new row. Bodies come from the Multipart fixture together with MultipartType(),
 * or are spelled out by hand with the boundary xyz where the exact bytes matter. Since a form only
 * points into its body, the tests keep the body in a named variable or table row for as long as
 * they read the form.
 */
#include "multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "routes_fixtures.h"

namespace server {
namespace {

using fixtures::Multipart;
using fixtures::MultipartType;
using ::testing::HasSubstr;

TEST(ParseMultipart, ReadsFieldsAndFiles) {
  std::string png = fixtures::PNG(8, 8);
  // A line break and two dashes inside a value end the part only when the boundary follows them.
  // The repeated prompt and image[] fields check first-value and form-order lookup, and the last
  // part checks that a file name with directories comes through unchanged.
  std::string body = Multipart({{"prompt", "a red \r\n--not-a-boundary fox"},
                                {"prompt", "second value"},
                                {"image[]", png, "a.png", "image/png"},
                                {"image[]", "bytes\r\n----velkTestBoundary7MA4YWxkX", "b.png"},
                                {"mask", "m", "../../etc/passwd"}});
  auto form = ParseMultipart(MultipartType(), body);
  // The text after << is evaluated only when the assertion fails, so error() isn't asked of a form
  // that parsed.
  ASSERT_TRUE(form.has_value()) << form.error().message();
  EXPECT_EQ(form->Value("prompt"), "a red \r\n--not-a-boundary fox");  // the first value wins
  EXPECT_EQ(form->Value("missing"), "");
  auto files = form->Files("image[]");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->data, png);
  EXPECT_EQ(files[0]->contentType, "image/png");
  // A boundary followed by other text on its line belongs to the data.
  EXPECT_EQ(files[1]->data, "bytes\r\n----velkTestBoundary7MA4YWxkX");
  EXPECT_TRUE(form->HasFile("mask"));
  EXPECT_EQ(form->Files("mask")[0]->filename, "../../etc/passwd");
  // The prompt field exists twice, but neither part named a file, and HasFile looks at file parts
  // only.
  EXPECT_FALSE(form->HasFile("prompt"));
  // Views point into the body: nothing was copied.
  EXPECT_GE(files[0]->data.data(), body.data());
  // LE and not LT, because the end of a view is one past its last byte and may equal the end of
  // the body.
  EXPECT_LE(files[0]->data.data() + files[0]->data.size(), body.data() + body.size());
}

TEST(ParseMultipart, AcceptsTheFormsClientsWrite) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string prompt;
    // Number of parts the form keeps. It tells apart cases that Value can't: the empty form and
    // the empty value both give "" for prompt, but one has 0 parts and the other 1.
    size_t parts;
  };
  const Case cases[] = {
      {"quoted boundary, preamble and epilogue", "Multipart/Form-Data; charset=utf-8; boundary=\"b c\"",
       "preamble\r\n--b c\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nfox\r\n--b c--\r\nepilogue", "fox",
       1},
      {"line feeds only", "multipart/form-data; boundary=xyz",
       "--xyz\ncontent-disposition: form-data; name=prompt\n\nfox\n--xyz--\n", "fox", 1},
      {"blanks after the boundary", "multipart/form-data; boundary=xyz",
       "--xyz  \r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nfox\r\n--xyz\t\r\n"
       "Content-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n--xyz--",
       "fox", 2},
      {"escaped quote in a name", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--xyz\r\n"
       "Content-Disposition: form-data; name=\"prompt\"\r\n\r\nfox\r\n--xyz--",
       "fox", 2},
      {"folded header line", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data;\r\n name=\"prompt\"\r\n\r\nfox\r\n--xyz--", "fox", 1},
      {"parts without a form-data name are skipped", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Type: text/plain\r\n\r\nx\r\n--xyz\r\nContent-Disposition: attachment; name=\"prompt\"\r\n\r\n"
       "no\r\n--xyz\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nfox\r\n--xyz--",
       "fox", 1},
      {"an empty form", "multipart/form-data; boundary=xyz", "--xyz--\r\n", "", 0},
      {"an empty value", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n\r\n--xyz--", "", 1},
  };
  for (const Case& c : cases) {
    // c.body is an lvalue, so this picks the string_view overload. Passing a string built in the
    // call would pick the deleted one and not compile.
    auto form = ParseMultipart(c.contentType, c.body);
    ASSERT_TRUE(form.has_value()) << c.name << ": " << form.error().message();
    EXPECT_EQ(form->Value("prompt"), c.prompt) << c.name;
    EXPECT_EQ(form->Parts().size(), c.parts) << c.name;
  }
}

TEST(ParseMultipart, RefusesBrokenForms) {
  // This form is whole, so a row that uses it breaks one thing only: the content type, the
  // boundary or the length.
  std::string good = Multipart({{"prompt", "fox"}, {"image", "x", "a.png"}});
  // One complete part without the closing boundary line, so that copies of it can be strung
  // together.
  std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string message;
  };
  // The truncation rows cut the good form at three places. Taking off the final "--\r\n", 4 bytes,
  // leaves a last boundary without its closing dashes, which must count as a cut body and not as
  // the end of the form.
  const Case cases[] = {
      {"no content type", "", good, "isn't multipart/form-data"},
      {"json", "application/json", good, "isn't multipart/form-data"},
      {"missing boundary", "multipart/form-data", good, "no multipart boundary param"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", good, "no multipart boundary param"},
      {"duplicate boundary", "multipart/form-data; boundary=a; boundary=b", good, "duplicate parameter \"boundary\""},
      {"boundary not in body", MultipartType("other"), good, "no boundary line"},
      {"truncated in data", MultipartType(), good.substr(0, good.size() / 2), "unexpected end of body"},
      {"truncated before the closing dashes", MultipartType(),
       good.substr(0, good.size() - std::string("--\r\n").size()), "unexpected end of body"},
      {"truncated in a header", MultipartType(), good.substr(0, good.find("form-data")), "unexpected end of body"},
      {"duplicate Content-Disposition", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"prompt\"\r\nContent-Disposition: form-data; "
       "name=\"image\"; filename=\"a.png\"\r\n\r\nv\r\n--xyz--",
       "duplicate Content-Disposition"},
      {"duplicate name parameter", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"prompt\"; name=\"mask\"\r\n\r\nv\r\n--xyz--",
       "duplicate parameter \"name\""},
      {"unterminated quoted name", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"prompt\r\n\r\nv\r\n--xyz--", "malformed Content-Disposition"},
      {"header line without colon", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition form-data\r\n\r\nv\r\n--xyz--", "malformed part header"},
      {"endless header", "multipart/form-data; boundary=xyz",
       "--xyz\r\nX-Pad: " + std::string(kMaxPartHeaderBytes + 1, 'a') + "\r\n\r\nv\r\n--xyz--",
       "part header too large"},
      {"too many parts", "multipart/form-data; boundary=xyz",
       [&] {
         std::string b;
         // The <= gives 1001 parts, one above the limit of 1000. The closing boundary is still
         // added, so the number of parts is the only thing wrong with this body.
         for (size_t i = 0; i <= kMaxFormParts; i++)
           b += part;
         return b + "--xyz--";
       }(),
       "more than 1000 parts"},
  };
  for (const Case& c : cases) {
    auto form = ParseMultipart(c.contentType, c.body);
    ASSERT_FALSE(form.has_value()) << c.name;
    // A substring is enough, so the parser may put more detail around the text without breaking
    // the table.
    EXPECT_THAT(form.error().message(), HasSubstr(c.message)) << c.name;
  }
}

// Random damage to real forms never crashes the parser, and whatever it
// accepts stays inside the body it was given.
TEST(ParseMultipart, SurvivesRandomMutations) {
  // The fixed seed gives the same numbers on each run, so a body that fails once can be produced
  // again.
  std::mt19937 rng(20240611);
  // The second seed is written by hand with bare line feeds, an escaped quote and a filename*
  // parameter, to start the damage from a different shape of form.
  const std::string seeds[] = {
      Multipart({{"prompt", "a fox"},
                 {"n", "2"},
                 {"image[]", fixtures::PNG(4, 4), "a.png", "image/png"},
                 {"mask", "mm", "m.png"}}),
      "--xyz\nContent-Disposition: form-data; name=\"a\\\"b\"; filename*=UTF-8''x\n\nv\n--xyz--\n",
  };
  // Fragments that mean something in the format: line ends, dashes, the boundary, quoting and a
  // whole header. The NUL byte needs the count-and-character constructor, since a string made from
  // the literal "\0" would be empty.
  const std::vector<std::string> pieces = {"\r\n",
                                           "\n",
                                           "--",
                                           fixtures::kBoundary,
                                           "\"",
                                           ";",
                                           "=",
                                           ":",
                                           " ",
                                           "\\",
                                           "Content-Disposition: form-data; name=\"x\"",
                                           std::string(1, '\0')};
  // Kept in the order of the seeds: the same index picks both, so each body is parsed with the
  // boundary it was written with. Of the 4000 rounds each seed gets 2000.
  const std::string types[] = {MultipartType(), "multipart/form-data; boundary=xyz"};
  int accepted = 0;
  for (int iter = 0; iter < 4000; iter++) {
    size_t which = static_cast<size_t>(iter) % 2;
    std::string body = fixtures::Mutate(seeds[which], rng, pieces, 4, true);
    auto form = ParseMultipart(types[which], body);
    // Refusing a damaged body is a right answer; only accepted forms have something to check.
    if (!form) continue;
    accepted++;
    ASSERT_LE(form->Parts().size(), kMaxFormParts);
    for (const FormPart& p : form->Parts()) {
      // Parts without a form-data name are skipped, so a nameless one must not show up in the
      // list.
      ASSERT_FALSE(p.name.empty());
      // This holds for empty values too: a default-made view has a null pointer and would fail
      // here.
      ASSERT_GE(p.data.data(), body.data());
      ASSERT_LE(p.data.data() + p.data.size(), body.data() + body.size());
    }
  }
  // If each body were refused, the checks in the loop would never run and the test would pass
  // without testing them.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace server
