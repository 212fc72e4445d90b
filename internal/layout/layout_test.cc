/*
 * Pins the exact prompt text and refusal messages of Draft::Compile, and the reading and writing
 * of drafts as JSON. box and oneItem build a small draft that passes when its corners fit the
 * image, and many cases change just one part of it. Prompts and messages are mostly compared as
 * whole strings, so member order, escaping and the order of checks count as much as the values. A
 * change to any of these in the code under test needs the matching change here.
 */
#include "layout/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "base/strings.h"

namespace layout {
namespace {

// Takes the corners in client order, x before y, while the expected prompts list y first.
Item box(double x1, double y1, double x2, double y2) {
  Item it;
  it.label = "object";
  it.caption = "a red ball";
  it.bbox = {x1, y1, x2, y2};
  return it;
}

// The caption is the one summary member that Compile demands; the rest stays empty and must be
// missing from the prompt.
Draft oneItem(Item it) {
  Draft d;
  d.summary.caption = "a scene";
  d.items.push_back(std::move(it));
  return d;
}

// want is the prompt text, or the message for drafts that are refused.
struct CompileCase {
  // Passed to SCOPED_TRACE, so a failure says which row it came from.
  const char* name;
  Draft draft;
  int w, h;
  std::string want;
};

// The whole image shows the swap of axes: 1024x768 has the halves 512 and 384, so its corners
// become -384, -512, 384, 512. In the last case y2 is 256.0000000001; without the removal of noise
// it would be rounded up to 257 and give 1 instead of 0.
TEST(Layout, CompilesBoxesRelativeToTheCentre) {
  CompileCase cases[] = {
      {"whole image", oneItem(box(0, 0, 1024, 768)), 1024, 768,
       R"({"summary":{"caption":"a scene"},"items":[{"label":"object","caption":"a red ball","bbox":[-384,-512,384,512]}],)"
       R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})"},
      {"fractions round outwards, noise is removed", oneItem(box(100.2, 50.7, 300.0000000004, 400.5)), 1024, 768,
       R"({"summary":{"caption":"a scene"},"items":[{"label":"object","caption":"a red ball","bbox":[-334,-412,17,-212]}],)"
       R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})"},
      {"a whole number up to noise stays whole", oneItem(box(0, 0, 511.9999999999, 256.0000000001)), 512, 512,
       R"({"summary":{"caption":"a scene"},"items":[{"label":"object","caption":"a red ball","bbox":[-256,-256,0,256]}],)"
       R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.draft.Compile(c.w, c.h);
    // Ends the test here on a refusal, since *got may only be read when there is a value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The first item sets every optional member and the second sets none, so the expected text covers
// both presence and omission. With 64x64 the half is 32, so 16, 16, 32, 32 becomes -16, -16, 0, 0.
TEST(Layout, WritesEveryMemberInOrderWithoutHTMLEscapes) {
  Draft d;
  d.summary.meta = {"poster"};
  d.summary.canvas = "single";
  // The angle brackets and the ampersand must come out unchanged, while the quotes and the line
  // feed still need their JSON escapes.
  d.summary.caption = "<Mia> & \"Max\"\n";
  d.summary.palette = {"teal", "orange"};
  Item t;
  t.label = "text";
  t.caption = "headline";
  t.text = "SALE <50%> & more";
  t.tags = {"bold"};
  t.palette = {"white"};
  t.bbox = {16, 16, 32, 32};
  d.items.push_back(t);
  Item c = box(0, 0, 64, 64);
  c.label = "character";
  d.items.push_back(c);
  auto got = d.Compile(64, 64);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      *got,
      R"({"summary":{"meta":["poster"],"canvas":"single","caption":"<Mia> & \"Max\"\n","palette":["teal","orange"]},)"
      R"("items":[{"label":"text","caption":"headline","text":"SALE <50%> & more","tags":["bold"],"palette":["white"],)"
      R"("bbox":[-16,-16,0,0]},{"label":"character","caption":"a red ball","bbox":[-32,-32,32,32]}],)"
      R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})");
}

// Rows with two faults fix the order of the checks: the message must belong to the one tested
// first.
TEST(Layout, RefusesBadDraftsWithTheFirstProblem) {
  // NaN and infinity have a message of their own. Without the early check, NaN in x2 would count
  // as a missing width and minus infinity in x1 as lying outside the image.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Starts from a draft that passes at 1024x768, applies the change and returns the result, so
  // each row states only what is wrong with it.
  auto with = [](auto change) {
    Draft d = oneItem(box(0, 0, 100, 100));
    change(d);
    return d;
  };
  CompileCase cases[] = {
      {"size not a multiple of 16", with([](Draft&) {}), 1000, 1000,
       "layout: Bildgroesse 1000x1000 muss aus positiven Vielfachen von 16 bestehen"},
      {"zero width", with([](Draft&) {}), 0, 512,
       "layout: Bildgroesse 0x512 muss aus positiven Vielfachen von 16 bestehen"},
      {"negative height", with([](Draft&) {}), 512, -16,
       "layout: Bildgroesse 512x-16 muss aus positiven Vielfachen von 16 bestehen"},
      {"blank caption before bad canvas", with([](Draft& d) {
         // Both members are bad, but the caption is checked before the canvas, so only the caption
         // is reported.
         d.summary.caption = " \t\n";
         d.summary.canvas = "Single";
       }),
       1024, 768, "layout: summary.caption darf nicht leer sein"},
      {"canvas is case-sensitive", with([](Draft& d) { d.summary.canvas = "Single"; }), 1024, 768,
       "layout: summary.canvas muss single, multi_panel oder collage sein, nicht \"Single\""},
      {"canvas is not trimmed", with([](Draft& d) { d.summary.canvas = "single "; }), 1024, 768,
       "layout: summary.canvas muss single, multi_panel oder collage sein, nicht \"single \""},
      {"blank meta entry", with([](Draft& d) {
         // The good first entry makes the index in the message 1, which shows that counting starts
         // at 0.
         d.summary.meta = {"poster", " "};
       }),
       1024, 768, "layout: summary.meta[1] darf nicht leer sein"},
      {"blank palette entry", with([](Draft& d) { d.summary.palette = {""}; }), 1024, 768,
       "layout: summary.palette[0] darf nicht leer sein"},
      {"no items, after the summary checks", with([](Draft& d) { d.items.clear(); }), 1024, 768,
       "layout: items darf nicht leer sein"},
      {"no items but a bad summary", with([](Draft& d) {
         // Both faults are present; the summary is validated before the items are counted, so the
         // canvas message wins.
         d.items.clear();
         d.summary.canvas = "x";
       }),
       1024, 768, "layout: summary.canvas muss single, multi_panel oder collage sein, nicht \"x\""},
      {"bad label", with([](Draft& d) { d.items[0].label = "Object"; }), 1024, 768,
       "layout: items[0].label muss object, character oder text sein, nicht \"Object\""},
      {"blank item caption", with([](Draft& d) { d.items[0].caption = "  "; }), 1024, 768,
       "layout: items[0].caption darf nicht leer sein"},
      {"text item without text", with([](Draft& d) {
         // Three spaces count as no text, because the check trims before it looks for content.
         d.items[0].label = "text";
         d.items[0].text = "   ";
       }),
       1024, 768, "layout: items[0] ist ein Text-Element und braucht text"},
      {"second tag of third item blank", with([](Draft& d) {
         // The added items are valid, so checking gets as far as index 2. Its first tag passes and
         // the tab is blank, which gives items[2].tags[1].
         d.items.push_back(box(0, 0, 10, 10));
         d.items.push_back(box(0, 0, 10, 10));
         d.items[2].tags = {"a", "\t", "c"};
       }),
       1024, 768, "layout: items[2].tags[1] darf nicht leer sein"},
      {"blank item palette entry", with([](Draft& d) {
         d.items[0].palette = {"red", ""};
       }),
       1024, 768, "layout: items[0].palette[1] darf nicht leer sein"},
      {"NaN in the box", with([&](Draft& d) { d.items[0].bbox[2] = nan; }), 1024, 768,
       "layout: items[0].bbox enthaelt keine endliche Zahl"},
      {"infinity in the box", with([&](Draft& d) { d.items[0].bbox[0] = -inf; }), 1024, 768,
       "layout: items[0].bbox enthaelt keine endliche Zahl"},
      {"x1 = x2", with([](Draft& d) {
         // The height is fine here; a width of exactly 0 is enough for a refusal.
         d.items[0].bbox = {10, 0, 10, 100};
       }),
       1024, 768, "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])"},
      {"no box at all", with([](Draft& d) { d.items[0].bbox = {}; }), 1024, 768,
       "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])"},
      {"y1 above y2", with([](Draft& d) {
         d.items[0].bbox = {0, 50, 10, 40};
       }),
       1024, 768, "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])"},
      {"x2 beyond the width", with([](Draft& d) {
         // The corners are compared before rounding, so half a pixel too much is refused, while
         // exactly 1024 would pass.
         d.items[0].bbox = {0, 0, 1024.5, 100};
       }),
       1024, 768, "layout: items[0].bbox liegt ausserhalb des Bildes 1024x768"},
      {"negative start", with([](Draft& d) {
         d.items[0].bbox = {0, -0.5, 10, 100};
       }),
       1024, 768, "layout: items[0].bbox liegt ausserhalb des Bildes 1024x768"},
      {"second item wrong after a good first", with([](Draft& d) { d.items.push_back(box(0, 0, 10, 800)); }), 1024, 768,
       "layout: items[1].bbox liegt ausserhalb des Bildes 1024x768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.draft.Compile(c.w, c.h);
    // Prints the prompt when a draft that should be refused compiles.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Blank checks trim only for the test itself, so surrounding spaces reach the prompt unchanged.
// 16x16 is the smallest size that Compile accepts.
TEST(Layout, EndsWithoutLineFeedAndKeepsTextsAsGiven) {
  Draft d = oneItem(box(0, 0, 16, 16));
  d.summary.caption = "  spaced  ";
  d.items[0].caption = " x ";
  auto got = d.Compile(16, 16);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(got->back(), '\n');
  EXPECT_NE(got->find(R"("caption":"  spaced  ")"), std::string::npos);
  EXPECT_NE(got->find(R"("caption":" x ")"), std::string::npos);
  EXPECT_TRUE(base::EndsWith(*got, R"(,"bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})"));
}

// The "x" in fifth place would fail as a number, so that row passes only because reading stops
// after four. The last row also shows that member names match regardless of case, as LABEL fills
// label.
TEST(Layout, ReadsDraftsAsClientsSendThem) {
  struct Case {
    const char* name;
    std::string json;
    std::array<double, 4> wantBox;
  } cases[] = {
      {"four numbers",
       R"({"summary":{"caption":"c"},"items":[{"label":"object","caption":"o","bbox":[1,2.5,3,4]}]})",
       {1, 2.5, 3, 4}},
      {"missing numbers are 0",
       R"({"summary":{"caption":"c"},"items":[{"label":"object","caption":"o","bbox":[7]}]})",
       {7, 0, 0, 0}},
      {"extra numbers ignored",
       R"({"summary":{"caption":"c"},"items":[{"label":"object","caption":"o","bbox":[1,2,3,4,5,"x"]}]})",
       {1, 2, 3, 4}},
      {"no bbox", R"({"summary":{"caption":"c"},"items":[{"LABEL":"object","caption":"o"}]})", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d;
    auto st = base::DecodeRecord(std::string_view(c.json), d, "Draft");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Must hold before items[0] is read below.
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.summary.caption, "c");
    EXPECT_EQ(d.items[0].label, "object");
    EXPECT_EQ(d.items[0].bbox, c.wantBox);
  }
  Draft d;
  // A wrong entry is reported with the path of the whole bbox, without an index, and with the type
  // of a single number.
  auto bad = base::DecodeRecord(std::string_view(R"({"items":[{"bbox":[1,"2"]}]})"), d, "Draft");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field Draft.items.bbox of type float64");
  // A string that looks like four numbers is not an array and is refused.
  EXPECT_FALSE(base::DecodeRecord(std::string_view(R"({"items":[{"bbox":"0,0,1,1"}]})"), d, "Draft").has_value());
}

// In contrast to the prompt, the corners stay in x-y order with their fractions, and whole numbers
// are written without a decimal point.
TEST(Layout, ToJsonKeepsTheClientForm) {
  Draft d = oneItem(box(0.5, 0, 64, 32));
  d.summary.meta = {"poster"};
  EXPECT_EQ(base::WriteJSON(ToJson(d)), R"({"summary":{"meta":["poster"],"caption":"a scene"},)"
                                        R"("items":[{"label":"object","caption":"a red ball","bbox":[0.5,0,64,32]}]})");
  Draft back;
  ASSERT_TRUE(base::DecodeRecord(std::string_view(base::WriteJSON(ToJson(d))), back, "Draft").has_value());
  // Exact comparison of doubles works here, as 0.5, 0, 64 and 32 have exact binary values.
  EXPECT_EQ(back.items[0].bbox, d.items[0].bbox);
  EXPECT_EQ(back.summary.meta, d.summary.meta);
}

}  // namespace
}  // namespace layout
