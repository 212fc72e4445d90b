/*
 * Runs the binding layer end to end: JSON text is parsed, dispatched by method name to a small
 * service, and the result is written back as JSON or compared as an error text. One static table,
 * shared by both tests, binds the service's methods, while each test makes its own service, so the
 * touched counter starts at zero. The first test covers calls that succeed; the second covers
 * calls refused before the method runs as well as errors the method returns itself.
 */
#include "bridge/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace gui::bridge {
namespace {

struct Rec {
  std::string name;
  int n = 0;
};
void ReadFields(base::JsonReader& r, Rec& x) {
  r.Field("name", x.name);
  r.Field("n", x.n);
}
// Encode finds this by argument-dependent lookup, so it has to stay in the namespace of Rec.
base::Json ToJSON(const Rec& x) {
  return base::Json{{"name", x.name}, {"n", x.n}};
}

// A service with one method of each shape a binding must carry.
struct Service {
  int Add(int a, long long b) { return static_cast<int>(a + b); }
  // Being const, this one goes through the second Bind overload; the Result return takes the
  // branch of EncodeResult that unwraps a value or passes the error on.
  base::Result<Rec> Echo(const Rec& r) const {
    if (r.name.empty()) return base::Error("kein Name");
    return r;
  }
  base::Status Check(bool ok) { return ok ? base::Ok() : base::Error("geprueft: nein"); }
  void Touch() { touched++; }
  std::vector<std::string> List(const std::vector<std::string>& in) { return in; }
  // An empty list must reach the page as [], not null; Encode starts from an empty array to ensure
  // that.
  std::vector<Rec> None() { return {}; }
  std::optional<long long> Maybe(bool some) { return some ? std::optional<long long>(7) : std::nullopt; }
  double Half(double x) { return x / 2; }
  std::string Greet(const std::string& s) { return "Hallo " + s; }
  // DecodeArg returns early on null for an optional, so n stays empty and 7 comes back.
  long long OrSeven(std::optional<long long> n) { return n.value_or(7); }
  // Counts runs of Touch, which lets a test tell whether the method was really called.
  int touched = 0;
};

const std::vector<MethodOf<Service>>& table() {
  // Static because a Dispatcher keeps only a span over the table, which must therefore outlive it.
  static const std::vector<MethodOf<Service>> t = {
      Bind("Add", &Service::Add),         Bind("Echo", &Service::Echo), Bind("Check", &Service::Check),
      Bind("Touch", &Service::Touch),     Bind("List", &Service::List), Bind("None", &Service::None),
      Bind("Maybe", &Service::Maybe),     Bind("Half", &Service::Half), Bind("Greet", &Service::Greet),
      Bind("OrSeven", &Service::OrSeven), Unbound<Service>("Later"),
  };
  return t;
}

TEST(Binding, DecodesCallsAndEncodesResults) {
  Service svc;
  // The span is spelled out since template deduction does not convert a vector to a span.
  Dispatch call = Dispatcher(svc, std::span<const MethodOf<Service>>(table()));
  struct Case {
    const char* method;
    const char* args;
    const char* result;
  };
  // Results are compared as exact text. Half shows the number format: 3 gives 1.5, while 4 gives 2
  // without a fraction.
  for (const Case& c : std::vector<Case>{
           {"Add", "[2, 3]", "5"},
           {"OrSeven", "[null]", "7"},  // only a parameter that may be absent takes null
           {"OrSeven", "[2]", "2"},
           {"Echo", R"([{"name": "a", "n": 2}])", R"({"name":"a","n":2})"},
           {"Echo", R"([{"NAME": "a", "other": [1]}])", R"({"name":"a","n":0})"},  // JSON rules of records
           {"Check", "[true]", "null"},
           {"Touch", "[]", "null"},
           {"List", R"([["a", "b"]])", R"(["a","b"])"},
           {"None", "[]", "[]"},
           {"Maybe", "[true]", "7"},
           {"Maybe", "[false]", "null"},
           {"Half", "[3]", "1.5"},
           {"Half", "[4]", "2"},
           {"Greet", R"(["<Welt>"])", R"("Hallo \u003cWelt\u003e")"},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    // The parse result is dereferenced unchecked, so the args of each row must be valid JSON.
    auto r = call(c.method, *base::ParseJSON(c.args));
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace above names the
    // row at fault.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(base::WriteJSON(*r), c.result);
  }
  // Exactly one row calls Touch; another such row would change this count.
  EXPECT_EQ(svc.touched, 1);
}

TEST(Binding, BadCallsFailClearly) {
  Service svc;
  Dispatch call = Dispatcher(svc, std::span<const MethodOf<Service>>(table()));
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // The expected texts follow the order of checks in Bound: argument count, then decoding, then
  // NUL bytes, then the method itself. NulError walks the raw JSON, so it also finds a NUL in
  // "other", a field Rec never reads.
  for (const Case& c : std::vector<Case>{
           {"Add", "[2]", "Add: 2 Argumente erwartet, 1 erhalten"},
           {"Add", "[2, 3, 4]", "Add: 2 Argumente erwartet, 3 erhalten"},
           {"Echo", "[]", "Echo: 1 Argument erwartet, 0 erhalten"},
           {"Touch", "[1]", "Touch: keine Argumente erwartet, 1 erhalten"},
           {"Add", R"(["2", 3])", "Add: json: cannot unmarshal string into field args[0] of type int64"},
           {"Add", "[2.5, 3]", "Add: json: cannot unmarshal number 2.5 into field args[0] of type int64"},
           {"Add", "[4294967296, 3]", "Add: json: cannot unmarshal number 4294967296 into field args[0] of type int"},
           {"Add", "[1, 18446744073709551615]",
            "Add: json: cannot unmarshal number 18446744073709551615 into field args[1] of type int64"},
           {"Echo", R"(["x"])", "Echo: json: cannot unmarshal string into field args[0] of type object"},
           {"Echo", R"([{"name": 5}])", "Echo: json: cannot unmarshal number into field args[0].name of type string"},
           {"List", "[[1]]", "List: json: cannot unmarshal number into field args[0] of type string"},
           {"Check", R"(["true"])", "Check: json: cannot unmarshal string into field args[0] of type bool"},
           // Null is no value of a plain parameter: the method does not run.
           {"Add", "[null, 3]", "Add: json: cannot unmarshal null into field args[0] of type int64"},
           {"Echo", "[null]", "Echo: json: cannot unmarshal null into field args[0] of type object"},
           {"Check", "[null]", "Check: json: cannot unmarshal null into field args[0] of type bool"},
           // Nor does it with a NUL byte in any text, however deep.
           {"Greet", R"(["a\u0000b"])", "Greet: Text mit NUL-Zeichen in args[0]"},
           {"Echo", R"([{"name": "x\u0000"}])", "Echo: Text mit NUL-Zeichen in args[0].name"},
           {"Echo", R"([{"name": "x", "other": [["\u0000"]]}])", "Echo: Text mit NUL-Zeichen in args[0].other[0][0]"},
           {"List", R"([["a", "b\u0000"]])", "List: Text mit NUL-Zeichen in args[0][1]"},
           // The method's own errors reach the page as their text.
           {"Echo", "[{}]", "kein Name"},
           {"Check", "[false]", "geprueft: nein"},
           {"Later", "[]", "nicht verfügbar: Later"},
           {"later", "[]", "unbekannte Methode: \"later\""},
           {"", "[]", "unbekannte Methode: \"\""},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto r = call(c.method, *base::ParseJSON(c.args));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The only Touch row passes one argument too many and fails the count check, so the method must
  // not have run.
  EXPECT_EQ(svc.touched, 0);
}

}  // namespace
}  // namespace gui::bridge
