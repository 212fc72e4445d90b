/*
 * Checks MarkJSON on whole bodies: which media it marks, which error it returns and how it writes
 * the rest. The media are built with the PNG and EBML fixtures. The expected media text comes from
 * markedB64, which calls MarkBase64 directly with the same kInfo, so the tests cover the JSON
 * handling more than the marking itself. Outputs are mostly compared as complete strings, so the
 * order of members, white space and escapes all count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "provenance/fixtures.h"
#include "provenance/provenance.h"

namespace provenance {
namespace {

using fixtures::El;

const Info kInfo{"flux-schnell", "0.6.0", false};

std::string png64() {
  return base::Base64Encode(fixtures::MakePNG(16, 16, {{"parameters", "x"}}));
}
std::string brokenPNG64() {
  // The first 200 bytes still start like a PNG and give 268 base64 characters, enough for isMedia,
  // but the image is cut off and its marking fails.
  return base::Base64Encode(fixtures::MakePNG(16, 16).substr(0, 200));
}
std::string markedB64(const std::string& b64) {
  Marked m = MarkBase64(b64, kInfo);
  // gtest evaluates the streamed message only on failure, so an empty error is not read here.
  EXPECT_FALSE(m.error) << m.error->message();
  return m.data;
}

std::string smallWebM() {
  // The result has 131 bytes. The element with the 90 data bytes starts at offset 36, so the cut
  // to 60 bytes in a later test falls inside it and leaves a broken file.
  std::string header = El(0x1A45DFA3, El(0x4282, "webm"));
  return header +
         El(0x18538067, El(0x1549A966, El(0x2AD7B1, "\x0F\x42\x40")) + El(0x1F43B675, std::string(90, 'v')), 8);
}

TEST(MarkJSON, LeavesBodiesWithoutObjectOrMediaAsReceived) {
  std::string media = png64();
  // One character too few: isMedia wants more than 64.
  std::string exactly64 = media.substr(0, 64);
  const std::string cases[] = {
      "",
      "[\"" + media + "\"]",
      "\"" + media + "\"",
      "42",
      "not json",
      "{\"images\": [\"" + media + "\"]",
      "{\"images\": [\"" + media + "\"]} trailing",
      "{\"images\" [\"" + media + "\"]}",
      "{\"images\": [\"" + media + "\",]}",
      "{\"images\": [\"" + media + "\x01\"]}",
      "{\"images\": [01]}",
      "{ \"z\": 1.50, \"a\" : [1e5, {\"y\":2, \"b\":3}], \"prompt\": \"" + media + "\" }",
      "{\"images\": [\"" + exactly64 + "\"], \"data\": [{\"url\": \"data:image/png;base64," + media + "\"}]}",
      "{\"result\": {\"b64_json\": \"iVBORw0Kshort\"}, \"data\": null, \"images\": []}",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    Marked m = MarkJSON(body, kInfo);
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.data, body);
  }
  // White space around the object is no reason to leave it.
  EXPECT_EQ(MarkJSON(" {\"images\": [\"" + media + "\"]}\n", kInfo).data,
            "{\"images\":[\"" + markedB64(media) + "\"]}");
}

TEST(MarkJSON, MarksImageAnswerAndKeepsTheFirstError) {
  std::string good = png64(), bad = brokenPNG64();
  std::string body =
      "{\"created\": 1.50e3, \"z\": {\"y\": 1, \"b\": [1.0, 2]}, \"a\": \"x < y & z\",\n"
      " \"data\": [{\"seed\": 42.0, \"revised_prompt\": \"<cat>\", \"b64_json\": \"" +
      good +
      "\"},\n"
      "           {\"b64_json\": \"" +
      bad + "\"}]}";
  Marked m = MarkJSON(body, kInfo);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->message(), "provenance: PNG unvollstaendig");
  // data was searched and is written from its tree, so b64_json comes before seed; z was not
  // searched and keeps y before b. The good image is marked although the other one failed.
  EXPECT_EQ(m.data,
            "{\"a\":\"x \\u003c y \\u0026 z\",\"created\":1.50e3,"
            "\"data\":[{\"b64_json\":\"" +
                markedB64(good) +
                "\",\"revised_prompt\":\"\\u003ccat\\u003e\",\"seed\":42.0},"
                "{\"b64_json\":\"" +
                bad +
                "\"}],"
                "\"z\":{\"y\":1,\"b\":[1.0,2]}}");
}

TEST(MarkJSON, MarksEngineImagesAndVideoJobs) {
  std::string a = png64(), b = base::Base64Encode(fixtures::MakePNG(8, 8));
  std::string webm = base::Base64Encode(smallWebM());
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"txt2img answer",
       "{\"images\": [\"" + a + "\", \"" + b + "\"], \"parameters\": {\"steps\": 20}, \"info\": \"{\\\"seed\\\": 7}\"}",
       "{\"images\":[\"" + markedB64(a) + "\",\"" + markedB64(b) +
           "\"],\"info\":\"{\\\"seed\\\": 7}\","
           "\"parameters\":{\"steps\":20}}"},
      {"finished video job",
       "{\"id\": \"job-1\", \"status\": \"completed\", \"result\": {\"b64_json\": \"" + webm + "\", \"fps\": 16}}",
       "{\"id\":\"job-1\",\"result\":{\"b64_json\":\"" + markedB64(webm) + "\",\"fps\":16},\"status\":\"completed\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marked m = MarkJSON(c.body, kInfo);
    EXPECT_FALSE(m.error) << m.error->message();
    EXPECT_EQ(m.data, c.want);
  }
  // The video really is the marked WebM.
  Marked m = MarkJSON(cases[1].body, kInfo);
  // 12 is the length of the quoted name, the colon and the opening quote. Base64 contains no
  // quote, so the next one ends the text.
  std::string b64 = m.data.substr(m.data.find("\"b64_json\":\"") + 12);
  EXPECT_EQ(base::Base64Decode(b64.substr(0, b64.find('"'))), Mark(smallWebM(), kInfo).data);
}

TEST(MarkJSON, VisitsImagesThenDataThenResult) {
  std::string good = png64();
  std::string brokenWebM = base::Base64Encode(smallWebM().substr(0, 60));
  // The members stand in the reverse of the order in which MarkJSON visits them, so getting the
  // PNG error shows that images came first.
  std::string body =
      "{\"result\": \"" + good + "\", \"data\": [\"" + brokenWebM + "\"], \"images\": [\"" + brokenPNG64() + "\"]}";
  Marked m = MarkJSON(body, kInfo);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->message(), "provenance: PNG unvollstaendig");
  EXPECT_THAT(m.data, ::testing::HasSubstr("\"result\":\"" + markedB64(good) + "\""));

  // Only failures: the body comes back as received, with the first error.
  std::string failing = "{\"data\": [\"" + brokenWebM + "\"], \"images\": [\"" + brokenPNG64() + "\"]}";
  m = MarkJSON(failing, kInfo);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->message(), "provenance: PNG unvollstaendig");
  EXPECT_EQ(m.data, failing);
}

TEST(MarkJSON, WritesTextsAndNumbersAsTheSystemWrites) {
  std::string good = png64();
  // The media text with escaped slashes and a line break, as some encoders send it.
  std::string escaped;
  // The parser turns the escaped slashes and the line break back into characters, so MarkBase64
  // meets a break after 60 characters and must give the same result as for the unbroken text.
  for (char c : good.substr(0, 60))
    escaped += c == '/' ? "\\/" : std::string(1, c);
  escaped += "\\r\\n" + good.substr(60);
  std::string body =
      "{\"data\": [{\"b64_json\": \"" + escaped +
      "\"}, {\"t\": \"\\u00e9\\/\\ud800x\\u0001\\u2028\\\"\\t\"},"
      " {\"n\": [-0, 1E+2, 12345678901234567890123, -1.5e-7], \"k\": {\"b\": 1, \"a\": 2, \"b\": 3}}],"
      " \"raw\": {\"t\": \"\\u00e9 \xE2\x80\xA8 \xFF <\", \"n\": [ -0 , 1E+2 ]}, \"data2\": 1, \"data2\": 2}";
  Marked m = MarkJSON(body, kInfo);
  ASSERT_FALSE(m.error) << m.error->message();
  // The texts under data were decoded, so the escape for U+00E9 comes out as the bytes C3 A9,
  // while raw keeps the escape as sent. The lone surrogate and the byte FF both become U+FFFD. Of
  // the two members named b only the 3 is left, and of data2 only the 2.
  EXPECT_EQ(m.data, "{\"data\":[{\"b64_json\":\"" + markedB64(good) +
                        "\"},"
                        "{\"t\":\"\xC3\xA9/\xEF\xBF\xBDx\\u0001\\u2028\\\"\\t\"},"
                        "{\"k\":{\"a\":2,\"b\":3},\"n\":[-0,1E+2,12345678901234567890123,-1.5e-7]}],"
                        "\"data2\":2,"
                        "\"raw\":{\"t\":\"\\u00e9 \\u2028 \xEF\xBF\xBD \\u003c\",\"n\":[-0,1E+2]}}");
}

}  // namespace
}  // namespace provenance
