/*
 * Turns a layout draft into prompt text and converts drafts from and to the clients' JSON.
 * Draft::Compile checks the image size, then the summary, then the items one after another, and
 * returns at the first failure, so a caller gets a single message. An item passes through compile,
 * which has centeredBox convert its corners, and itemJson then writes the members that both JSON
 * forms share. ReadFields and ToJson only convert: they apply none of the rules of Compile, so an
 * incomplete draft can still be read and written back. No state is kept between calls.
 */
#include "layout/layout.h"

#include <cmath>

#include "base/strings.h"

namespace layout {
namespace {

// An item that has passed its checks. bbox holds y1, x1, y2, x2 as signed offsets from the image
// centre, unlike Item::bbox.
struct compiledItem {
  std::string label;
  std::string caption;
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> palette;
  std::array<long long, 4> bbox{};
};

bool blank(const std::string& s) {
  return base::TrimSpace(s).empty();
}

// An empty list leaves the key out altogether instead of writing [].
void putList(base::Json& obj, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) obj[key] = base::Json(v);
}

// An empty list passes; only its entries are checked. The message names the first blank one,
// counted from 0.
base::Status nonEmpty(const std::vector<std::string>& list, const std::string& where) {
  for (size_t i = 0; i < list.size(); i++) {
    if (blank(list[i])) return base::Errorf("layout: {}[{}] darf nicht leer sein", where, i);
  }
  return base::Ok();
}

// The order of the checks decides which message a summary with several faults gets. An empty
// canvas is allowed and is later left out; other values must match exactly, without trimming or
// case folding.
base::Status validate(const Summary& s) {
  if (blank(s.caption)) return base::Error("layout: summary.caption darf nicht leer sein");
  if (!s.canvas.empty() && s.canvas != "single" && s.canvas != "multi_panel" && s.canvas != "collage") {
    return base::Errorf("layout: summary.canvas muss single, multi_panel oder collage sein, nicht {}",
                        base::Quote(s.canvas));
  }
  if (auto st = nonEmpty(s.meta, "summary.meta"); !st) return st;
  return nonEmpty(s.palette, "summary.palette");
}

// round9 removes floating-point noise such as 511.9999999999 before the
// corners are rounded outwards.
double round9(double v) {
  return std::round(v * 1e9) / 1e9;
}

// Takes x1, y1, x2, y2 from the top-left corner and returns y1, x1, y2, x2 from the centre. For
// 1024x768, the box 100.2, 50.7, 300, 400.5 becomes 50-384, 100-512, 401-384, 300-512, that is
// -334, -412, 17, -212.
base::Result<std::array<long long, 4>> centeredBox(int w, int h, const std::string& where,
                                                   const std::array<double, 4>& b) {
  double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
  // Must come before the comparisons: NaN would otherwise be reported as a missing width or
  // height, and an infinite corner could not be cast to an integer.
  for (double v : b) {
    if (!std::isfinite(v)) return base::Errorf("layout: {} enthaelt keine endliche Zahl", where);
  }
  // Equal corners are refused too, which also catches an item without a bbox, since its four
  // numbers are all 0.
  if (!(x1 < x2) || !(y1 < y2)) {
    return base::Errorf("layout: {} braucht positive Breite und Hoehe ([x1,y1,x2,y2])", where);
  }
  // The far edges may equal w and h. As these are whole numbers, rounding outwards cannot push a
  // corner past the image.
  if (x1 < 0 || y1 < 0 || x2 > w || y2 > h) {
    return base::Errorf("layout: {} liegt ausserhalb des Bildes {}x{}", where, w, h);
  }
  // The start corner is rounded down and the end corner up, so the box
  // always covers the pixels that were drawn.
  long long halfW = w / 2, halfH = h / 2;
  return std::array<long long, 4>{
      static_cast<long long>(std::floor(round9(y1))) - halfH,
      static_cast<long long>(std::floor(round9(x1))) - halfW,
      static_cast<long long>(std::ceil(round9(y2))) - halfH,
      static_cast<long long>(std::ceil(round9(x2))) - halfW,
  };
}

// where is the item's path, such as items[2]; member names are added to it for the messages. text
// is required only for label "text" and is passed on unchecked for the others.
base::Result<compiledItem> compile(const Item& it, int w, int h, const std::string& where) {
  if (it.label != "object" && it.label != "character" && it.label != "text") {
    return base::Errorf("layout: {}.label muss object, character oder text sein, nicht {}", where,
                        base::Quote(it.label));
  }
  if (blank(it.caption)) return base::Errorf("layout: {}.caption darf nicht leer sein", where);
  if (it.label == "text" && blank(it.text)) {
    return base::Errorf("layout: {} ist ein Text-Element und braucht text", where);
  }
  if (auto st = nonEmpty(it.tags, where + ".tags"); !st) return st.error();
  if (auto st = nonEmpty(it.palette, where + ".palette"); !st) return st.error();
  auto box = centeredBox(w, h, where + ".bbox", it.bbox);
  if (!box) return box.error();
  return compiledItem{it.label, it.caption, it.text, it.tags, it.palette, *box};
}

// Members appear in the output in the order they are set here; both callers add bbox afterwards,
// so it comes last.
base::Json itemJson(const std::string& label, const std::string& caption, const std::string& text,
                    const std::vector<std::string>& tags, const std::vector<std::string>& palette) {
  base::Json j = base::Json::object();
  j["label"] = label;
  j["caption"] = caption;
  base::PutOmit(j, "text", text);
  putList(j, "tags", tags);
  putList(j, "palette", palette);
  return j;
}

// Turns an exception from the writer into an error result, so Compile reports it like a failed
// check.
base::Result<std::string> marshalCompact(const base::Json& j) {
  try {
    return base::WriteJSON(j, {.indent = -1, .escapeHTML = false});
  } catch (const std::exception& e) {
    return base::Errorf("layout: serialisieren: {}", e.what());
  }
}

}  // namespace

base::Result<std::string> Draft::Compile(int width, int height) const {
  // 0 and -16 also leave no remainder when divided by 16, so the sign needs its own test.
  // Multiples of 16 are even, which makes the halves in centeredBox exact.
  if (width < 1 || height < 1 || width % 16 != 0 || height % 16 != 0) {
    return base::Errorf("layout: Bildgroesse {}x{} muss aus positiven Vielfachen von 16 bestehen", width, height);
  }
  if (auto st = validate(summary); !st) return st.error();
  if (items.empty()) return base::Error("layout: items darf nicht leer sein");
  base::Json compiledItems = base::Json::array();
  for (size_t i = 0; i < items.size(); i++) {
    auto c = compile(items[i], width, height, fmt::format("items[{}]", i));
    if (!c) return c.error();
    base::Json j = itemJson(c->label, c->caption, c->text, c->tags, c->palette);
    j["bbox"] = base::Json(c->bbox);
    compiledItems.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["summary"] = ToJson(summary);
  out["items"] = std::move(compiledItems);
  out["bbox_coord_space"] = "abs_centralized";
  out["bbox_format"] = "yxyx";
  return marshalCompact(out);
}

// Used for the prompt as well as the client form, so a change here alters both.
base::Json ToJson(const Summary& s) {
  base::Json j = base::Json::object();
  putList(j, "meta", s.meta);
  base::PutOmit(j, "canvas", s.canvas);
  j["caption"] = s.caption;
  putList(j, "palette", s.palette);
  return j;
}

// Writes the corners unrounded and in x-y order, without the two bbox_ members that Compile adds.
base::Json ToJson(const Draft& d) {
  base::Json items = base::Json::array();
  for (const Item& it : d.items) {
    base::Json j = itemJson(it.label, it.caption, it.text, it.tags, it.palette);
    base::Json box = base::Json::array();
    for (double v : it.bbox)
      box.push_back(base::JsonFloat(v));
    j["bbox"] = std::move(box);
    items.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["summary"] = ToJson(d.summary);
  out["items"] = std::move(items);
  return out;
}

void ReadFields(base::JsonReader& r, Summary& s) {
  r.Field("meta", s.meta);
  r.Field("canvas", s.canvas);
  r.Field("caption", s.caption);
  r.Field("palette", s.palette);
}

void ReadFields(base::JsonReader& r, Item& it) {
  r.Field("label", it.label);
  r.Field("caption", it.caption);
  r.Field("text", it.text);
  r.Field("tags", it.tags);
  r.Field("palette", it.palette);
  const base::Json* box = r.Find("bbox");
  // A missing or null bbox is no error and leaves it.bbox as it was.
  if (r.failed() || box == nullptr || box->is_null()) return;
  std::string where = r.path().empty() ? "bbox" : r.path() + ".bbox";
  if (!box->is_array()) {
    r.Fail(base::Errorf("json: cannot unmarshal {} into field {} of type [4]float64", base::JsonTypeName(*box), where));
    return;
  }
  std::array<double, 4> got{};
  // Stops after four entries, so later ones are not even checked for their type. A null entry
  // keeps its 0.
  for (size_t i = 0; i < box->size() && i < got.size() && !r.failed(); i++) {
    if (!(*box)[i].is_null()) r.Decode((*box)[i], got[i], where);
  }
  // Assigned only after all entries were read, so a failure leaves no half-filled box.
  if (!r.failed()) it.bbox = got;
}

void ReadFields(base::JsonReader& r, Draft& d) {
  r.Field("summary", d.summary);
  r.Field("items", d.items);
}

}  // namespace layout
