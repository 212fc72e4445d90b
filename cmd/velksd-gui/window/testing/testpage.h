// The test page of the window's tests and benchmark (testing/page), embedded
// like the real page.
#pragma once

#include "assets/assets.h"

namespace gui::window::xtest {

const assets::Table& TestPageAssets();

}  // namespace gui::window::xtest
