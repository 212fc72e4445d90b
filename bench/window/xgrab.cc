/*
 * Copies the whole root window from the X server on each call, repacks it as 8-bit RGB and lets
 * the window tests' ContentPixels do the counting. The constructor just stores what XOpenDisplay
 * returned, so callers must check Ok() before the first grab.
 */
#include "xgrab.h"

#include "imageio/image.h"
#include "window/testing/xvfb.h"

// Xlib last: its macros would bend our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xgrab {

Screen::Screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

Screen::~Screen() {
  if (dpy_ != nullptr) XCloseDisplay(static_cast<Display*>(dpy_));
}

size_t Screen::ContentPixels() {
  auto* dpy = static_cast<Display*>(dpy_);
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attr{};
  XGetWindowAttributes(dpy, root, &attr);
  XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height),
                          AllPlanes, ZPixmap);
  // A failed grab counts as an empty screen.
  if (img == nullptr) return 0;
  imageio::Image rgb = imageio::NewImage(attr.width, attr.height, 3);
  for (int y = 0; y < attr.height; y++) {
    for (int x = 0; x < attr.width; x++) {
      unsigned long px = XGetPixel(img, x, y);
      uint8_t* out = rgb.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(attr.width) + x) * 3;
      // Red, green and blue come from the low 24 bits: 0x111115 gives 17, 17, 21.
      out[0] = static_cast<uint8_t>(px >> 16);
      out[1] = static_cast<uint8_t>(px >> 8);
      out[2] = static_cast<uint8_t>(px);
    }
  }
  XDestroyImage(img);
  return gui::window::xtest::ContentPixels(rgb);
}

}  // namespace xgrab
