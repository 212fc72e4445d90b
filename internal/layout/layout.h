// Layout drafts: a scene summary and boxed elements that layout-capable
// models take instead of a free prompt. Compile checks a draft against the
// image size and writes it as the compact JSON prompt, boxes in whole pixels
// relative to the image centre in y-x-y-x order. Messages are German and
// begin with "layout: ".
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace layout {

struct Summary {
  std::vector<std::string> meta;     // left out when empty
  std::string canvas;                // "", "single", "multi_panel" or "collage"
  std::string caption;               // must not be blank
  std::vector<std::string> palette;  // left out when empty
};

struct Item {
  std::string label;    // "object", "character" or "text"
  std::string caption;  // must not be blank
  std::string text;     // lettering; required for label "text"
  std::vector<std::string> tags;
  std::vector<std::string> palette;
  std::array<double, 4> bbox{};  // x1, y1, x2, y2 in pixels from the top-left corner
};

struct Draft {
  Summary summary;
  std::vector<Item> items;

  // Compile validates the draft for an image of width x height pixels and
  // gives the prompt text; nothing is given when a check fails.
  base::Result<std::string> Compile(int width, int height) const;
};

// Reading a draft as clients send it: bbox takes up to four numbers (missing
// ones stay 0, further ones are ignored).
void ReadFields(base::JsonReader& r, Summary& s);
void ReadFields(base::JsonReader& r, Item& it);
void ReadFields(base::JsonReader& r, Draft& d);

// ToJson gives the draft as clients send it, with the same omissions as the
// compiled form (bbox as the four numbers given).
base::Json ToJson(const Summary& s);
base::Json ToJson(const Draft& d);

}  // namespace layout
