/*
 * Pins the behaviour of the base library that callers depend on, down to exact message texts:
 * quoting, string and number parsing, JSON, durations, flags, base64, files, locks, log lines and
 * errors. Many tests walk a table of inputs and wanted results and print the input on a failure.
 * The JSON tests decode into Rec, whose ReadFields overload tells the reader which key goes to
 * which member. Some tests change state of the whole process, the log sink and the working folder,
 * and put it back before their locals go away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"cpu-only", R"("cpu-only")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},  // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero-width space is not printable
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, TrimShortenUTF8) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace(" \n "), "");
  // The limit counts what is kept; the ellipsis comes on top, so "abcdef" with 3 becomes three
  // letters and the ellipsis.
  EXPECT_EQ(Shorten("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(Shorten("abc", 3), "abc");
  EXPECT_TRUE(ValidUTF8("h\xC3\xA4llo"));
  EXPECT_FALSE(ValidUTF8("h\xC3llo"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(SanitizeUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  long long v = 0;
  EXPECT_TRUE(ParseInt64("-42", v));
  EXPECT_EQ(v, -42);
  EXPECT_FALSE(ParseInt64("4x", v));
  EXPECT_FALSE(ParseInt64("", v));
  EXPECT_FALSE(ParseInt64("99999999999999999999", v));

  // Values a double cannot hold are refused on both ends: 1e400 would become infinity and 1e-400
  // zero. Blanks and the words for infinity and not-a-number are refused too.
  struct FloatCase {
    const char* text;
    bool ok;
    double want;
  } floats[] = {
      {"4.5", true, 4.5},   {"-2", true, -2},     {"+1e2", true, 100}, {"0", true, 0},     {"1e400", false, 0},
      {"-1e400", false, 0}, {"1e-400", false, 0}, {"inf", false, 0},   {"-inf", false, 0}, {"nan", false, 0},
      {"NaN", false, 0},    {"", false, 0},       {" 1", false, 0},    {"1 ", false, 0},   {"20.5x", false, 0},
  };
  for (const FloatCase& c : floats) {
    // An odd start value shows that a failed parse leaves the output untouched.
    double d = -99;
    EXPECT_EQ(ParseFloat64(c.text, d), c.ok) << c.text;
    EXPECT_EQ(d, c.ok ? c.want : -99) << c.text;
  }
}

TEST(JSON, WriteRules) {
  // The output keeps the order of the Put calls, so "z" comes before "a".
  Json j = Json::object();
  Put(j, "z", "<a&b>");
  Put(j, "a", JsonFloat(8.0));
  Put(j, "f", JsonFloat(5.5));
  Put(j, "bad", std::string("x\xffy"));
  Put(j, "sep", "\xE2\x80\xA8");
  // PutOmit leaves out empty, false and zero values, so none of these three keys appears below.
  PutOmit(j, "empty", std::string());
  PutOmit(j, "no", false);
  PutOmit(j, "zero", 0LL);
  // The middle piece is U+FFFD in place of the bad byte; a raw literal cannot hold \x escapes,
  // hence the three parts.
  EXPECT_EQ(WriteJSON(j), R"({"z":"\u003ca\u0026b\u003e","a":8,"f":5.5,"bad":"x)"
                          "\xEF\xBF\xBD"
                          R"(y","sep":"\u2028"})");
  EXPECT_EQ(WriteJSON(Json{{"p", "<x>"}}, {.indent = -1, .escapeHTML = false}), R"({"p":"<x>"})");
  EXPECT_EQ(WriteJSON(Json{{"a", 1}}, {.indent = 2}), "{\n  \"a\": 1\n}");
}

struct Inner {
  long long n = 0;
};
void ReadFields(JsonReader& r, Inner& v) {
  r.Field("n", v.n);
}
// name and count start with values other than empty and zero, so a test can tell a field left
// alone from one that was set.
struct Rec {
  std::string name = "keep";
  bool on = false;
  long long count = 7;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, long long> table;
  std::optional<Inner> inner;
};
// The names given here are the keys looked up in the document and also appear in error paths such
// as Rec.inner.n.
void ReadFields(JsonReader& r, Rec& v) {
  r.Field("name", v.name);
  r.Field("on", v.on);
  r.Field("count", v.count);
  r.Field("ratio", v.ratio);
  r.Field("list", v.list);
  r.Field("table", v.table);
  r.Field("inner", v.inner);
}

TEST(JSON, ReadRules) {
  Rec r;
  // Keys match without regard to case, an unknown key is ignored and a whole number is accepted
  // for a double.
  ASSERT_TRUE(DecodeRecord(std::string_view(R"({"NAME":"x","On":true,"count":null,"ratio":2,"list":["a"],)"
                                            R"("table":{"hoch":30},"inner":{"n":3},"unknown":[1,2]})"),
                           r, "Rec"));
  EXPECT_EQ(r.name, "x");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.count, 7);  // null leaves the value
  EXPECT_EQ(r.ratio, 2);
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});
  EXPECT_EQ(r.table.at("hoch"), 30);
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(r.inner->n, 3);

  // An exact match wins over a case-insensitive one.
  Rec e;
  ASSERT_TRUE(DecodeRecord(std::string_view(R"({"Name":"folded","name":"exact"})"), e, "Rec"));
  EXPECT_EQ(e.name, "exact");

  // Each message names the JSON type found, the path of the field and the type wanted; a wrong top
  // level has no path, only the record's name.
  struct Bad {
    const char* doc;
    const char* want;
  } bad[] = {
      {R"({"on":"yes"})", "json: cannot unmarshal string into field Rec.on of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Rec.count of type int64"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field Rec.list of type array"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field Rec.inner.n of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& b : bad) {
    Rec x;
    auto st = DecodeRecord(std::string_view(b.doc), x, "Rec");
    ASSERT_FALSE(st) << b.doc;
    EXPECT_EQ(st.error().message(), b.want);
  }
}

TEST(JSON, HostileDocuments) {
  // Deep nesting must end in an error and not in a stack overflow; the 500 closed levels below
  // still parse.
  EXPECT_FALSE(ParseJSON(std::string(100000, '[')));
  EXPECT_FALSE(ParseJSON(R"({"a":)"));
  EXPECT_FALSE(ParseJSON("{\"a\":\"\xff\"}"));
  EXPECT_FALSE(ParseJSON("{} x"));
  auto ok = ParseJSON(std::string(500, '[') + std::string(500, ']'));
  EXPECT_TRUE(ok);
  // The parser's quote of what it read last never reaches the message.
  auto err = ParseJSON(R"({"hf_token": hf_secret})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().find("hf_secret"), std::string::npos) << err.error().message();
}

TEST(Duration, ParseAndFormat) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"5m", 5min}, {"90s", 90s}, {"1h30m", 90min}, {"250ms", 250ms}, {"300", 300s},
      {"0", 0s},    {"-1", -1s},  {"1.5h", 90min},  {" 2m ", 2min},   {"-5m", -5min},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // In turn: nothing, no number, an unknown unit, a unit alone, two dots and a second sign.
  for (const char* bad : {"", "abc", "5x", "m", "1..2", "--5"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;

  struct Out {
    Duration d;
    const char* want;
  } outs[] = {
      {3723s, "1h2m3s"}, {240s, "4m0s"},    {59s, "59s"}, {0s, "0s"},
      {250ms, "250ms"},  {3607s, "1h0m7s"}, {-5s, "-5s"}, {1500ms, "1.5s"},
  };
  for (const auto& o : outs)
    EXPECT_EQ(FormatDuration(o.d), o.want);
  EXPECT_EQ(RoundDuration(2500ms, 1s), 3s);
  EXPECT_EQ(RoundDuration(2499ms, 1s), 2s);
}

TEST(Flags, ParseRules) {
  // model, seed, dry and rest are compared only when the outcome is Ok; errLine is the first
  // output line of an error and stays empty for help.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string model;
    long long seed;
    bool dry;
    std::vector<std::string> rest;
    std::string errLine;
  } cases[] = {
      {{"-m", "x", "rest"}, FlagSet::Outcome::Ok, "x", -1, false, {"rest"}, ""},
      {{"--m", "x"}, FlagSet::Outcome::Ok, "x", -1, false, {}, ""},
      {{"-m=x", "-seed=5"}, FlagSet::Outcome::Ok, "x", 5, false, {}, ""},
      {{"-dry-run", "-m", "y"}, FlagSet::Outcome::Ok, "y", -1, true, {}, ""},
      {{"-dry-run=false"}, FlagSet::Outcome::Ok, "", -1, false, {}, ""},
      {{"-m", "x", "--", "-seed", "3"}, FlagSet::Outcome::Ok, "x", -1, false, {"-seed", "3"}, ""},
      {{"pos", "-m", "x"}, FlagSet::Outcome::Ok, "", -1, false, {"pos", "-m", "x"}, ""},
      {{"-bogus"}, FlagSet::Outcome::Error, "", -1, false, {}, "flag provided but not defined: -bogus"},
      {{"-m"}, FlagSet::Outcome::Error, "", -1, false, {}, "flag needs an argument: -m"},
      {{"-seed", "abc"},
       FlagSet::Outcome::Error,
       "",
       -1,
       false,
       {},
       "invalid value \"abc\" for flag -seed: parse error"},
      {{"-dry-run=maybe"},
       FlagSet::Outcome::Error,
       "",
       -1,
       false,
       {},
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-h"}, FlagSet::Outcome::Help, "", -1, false, {}, ""},
      {{"--help"}, FlagSet::Outcome::Help, "", -1, false, {}, ""},
  };
  for (const auto& c : cases) {
    FlagSet fs("velksd-generate");
    std::string out;
    fs.SetOutput([&](std::string_view s) { out += s; });
    std::string model;
    // Starts at 0 while the flag's default is -1, so the -1 in the table proves that the default
    // gets stored.
    long long seed = 0;
    bool dry = false;
    fs.String("m", &model, "", "model id");
    fs.Int("seed", &seed, -1, "seed");
    fs.Bool("dry-run", &dry, false, "print only");
    auto got = fs.Parse(c.args);
    EXPECT_EQ(got, c.outcome) << c.args[0];
    if (got == FlagSet::Outcome::Ok) {
      EXPECT_EQ(model, c.model);
      EXPECT_EQ(seed, c.seed);
      EXPECT_EQ(dry, c.dry);
      // Parsing ends at the first argument that is no flag or after "--", so {"pos", "-m", "x"}
      // all come back and model stays empty.
      EXPECT_EQ(fs.Args(), c.rest);
    } else {
      // Both an error and a request for help print the usage text; the error line, if there is
      // one, comes before it.
      EXPECT_NE(out.find("Usage of velksd-generate:\n"), std::string::npos);
      if (!c.errLine.empty()) {
        EXPECT_EQ(out.substr(0, out.find('\n')), c.errLine);
      }
    }
  }
  EXPECT_EQ(ExitStatus(FlagSet::Outcome::Help), 0);
  EXPECT_EQ(ExitStatus(FlagSet::Outcome::Error), 2);
}

// Flags are listed by name whatever the order of registration. A back-quoted word in the help text
// replaces the type name, here dir, and empty or false defaults are not shown.
TEST(Flags, UsageText) {
  FlagSet fs("velksd-generate");
  std::string s, m;
  bool b = false;
  long long i = 0;
  Duration d{};
  fs.String("m", &m, "", "model id");
  fs.String("output-dir", &s, "output", "folder for `dir` images");
  fs.Bool("v", &b, false, "verbose");
  fs.Int("seed", &i, -1, "seed");
  fs.DurationFlag("keep-alive", &d, 5min, "idle time");
  EXPECT_EQ(fs.Defaults(),
            "  -keep-alive duration\n    \tidle time (default 5m0s)\n"
            "  -m string\n    \tmodel id\n"
            "  -output-dir dir\n    \tfolder for dir images (default \"output\")\n"
            "  -seed int\n    \tseed (default -1)\n"
            "  -v\tverbose\n");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*Base64Decode("aGVs\r\nbG8=", true), "hello");
  EXPECT_FALSE(Base64Decode("aGVs\nbG8="));
  EXPECT_FALSE(Base64Decode("aGVsbG8"));  // missing padding
  EXPECT_FALSE(Base64Decode("aGV*bG8="));
  EXPECT_FALSE(Base64Decode("aG=sbG8="));
  EXPECT_FALSE(Base64Decode("data:image/png;base64,aGVsbG8="));
  std::string all;
  for (int i = 0; i < 256; i++)
    all += static_cast<char>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Files, SafeJoinAndAtomicWrite) {
  testutil::TempDir dir;
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", "a\\..\\x", "", "C:\\x"}) {
    EXPECT_FALSE(SafeJoin(dir.path(), bad)) << bad;
  }
  auto ok = SafeJoin(dir.path(), "sub/model.gguf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir.path() / "sub" / "model.gguf");

  auto p = dir.path() / "f.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  auto missing = ReadFile(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

TEST(FileMutex, OnePerFileWhateverTheSpelling) {
  testutil::TempDir dir;
  std::mutex& a = FileMutex(dir / "settings.json");
  // Neither the file nor sub exists; the two spellings meet because the path's text is normalised.
  EXPECT_EQ(&a, &FileMutex(dir.path() / "sub" / ".." / "./settings.json"));
  EXPECT_NE(&a, &FileMutex(dir / "profiles.json"));
  // Goes back to the old folder when the test ends. in is declared after dir, so it is destroyed
  // first and the process has left the folder before dir goes away.
  struct InFolder {
    fs::path old = fs::current_path();
    explicit InFolder(const fs::path& p) { fs::current_path(p); }
    ~InFolder() { fs::current_path(old); }
  } in(dir.path());
  EXPECT_EQ(&a, &FileMutex("settings.json"));  // relative to the working folder
}

TEST(FileLock, HoldsTheFilesMutexForItsScope) {
  testutil::TempDir dir;
  std::mutex& m = FileMutex(dir / "settings.json");
  {
    FileLock lock(dir.path() / "." / "settings.json");
    EXPECT_EQ(lock.path(), dir.path() / "." / "settings.json");
    // Tried from another thread because try_lock by the owner is undefined. The jthread joins at
    // the closing brace before lock is released, as locals are destroyed in reverse order.
    std::jthread other([&m] { EXPECT_FALSE(m.try_lock()); });
  }
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

TEST(Log, StandardLine) {
  std::string got;
  SetLogSink([&](std::string_view s) { got += s; });
  Logf("hello {}", 5);
  // The sink refers to got, so it is taken out before got goes away.
  SetLogSink({});
  // A time stamp of 19 characters and a blank, then "hello 5" and the newline make 28.
  ASSERT_EQ(got.size(), 20u + 8u);
  EXPECT_EQ(got.substr(19), " hello 5\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
  EXPECT_EQ(got[13], ':');
}

TEST(Log, StructuredLine) {
  std::string got;
  SetLogSink([&](std::string_view s) { got += s; });
  LogWarn("models dir not creatable", {{"path", "/srv/velk sd"}, {"err", "permission denied"}, {"n", "3"}});
  LogInfo("empty", {{"v", ""}, {"q", "a=b"}});
  SetLogSink({});
  // Values that are empty or hold a blank or "=" are quoted, others stay bare, as n=3 does.
  EXPECT_THAT(
      got, testing::HasSubstr(" WARN models dir not creatable path=\"/srv/velk sd\" err=\"permission denied\" n=3\n"));
  EXPECT_THAT(got, testing::HasSubstr(" INFO empty v=\"\" q=\"a=b\"\n"));
}

TEST(Errors, Wrap) {
  Error e = KindErrorf(ErrorKind::NotFound, "no {}", "file");
  Error w = Wrap(e, "downloading {} ({})", "a", "b");
  EXPECT_EQ(w.message(), "downloading a (b): no file");
  EXPECT_TRUE(w.Is(ErrorKind::NotFound));
  Result<int> r = 5;
  EXPECT_EQ(*r, 5);
  Result<int> bad = Error("x");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Errors, DetailSurvivesWrapping) {
  struct quotaDetail : ErrorDetail {
    int left = 7;
  };
  struct otherDetail : ErrorDetail {};
  Error e("quota", ErrorKind::Invalid, std::make_shared<quotaDetail>());
  Error w = Wrap(Wrap(e, "inner"), "outer");
  EXPECT_EQ(w.message(), "outer: inner: quota");
  // The detail is found by its type through two wraps; asking for another type, or an error
  // without detail, gives nullptr.
  ASSERT_NE(w.As<quotaDetail>(), nullptr);
  EXPECT_EQ(w.As<quotaDetail>()->left, 7);
  EXPECT_EQ(w.As<otherDetail>(), nullptr);
  EXPECT_EQ(Error("plain").As<quotaDetail>(), nullptr);
}

}  // namespace
}  // namespace base
