// Screen grabs straight from the X server, kept apart from the rest of the
// benchmark because Xlib's headers define macros (Status, Bool) that clash
// with ours.
#pragma once

#include <cstddef>
#include <string>

namespace xgrab {

// Screen grabs the root window: a grab through import takes ~200 ms, far too
// coarse for timing a first paint.
class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool Ok() const { return dpy_ != nullptr; }
  // ContentPixels grabs the screen and counts what a page painted on it.
  size_t ContentPixels();

 private:
  void* dpy_;
};

}  // namespace xgrab
