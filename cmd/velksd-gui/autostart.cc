#include "app.h"

namespace gui {

// The automatic start of the management server belongs to the server
// control, which is not built yet; until then a start does nothing.
void App::autoStartWith(const std::string& /*preferredModel*/, std::stop_token /*stop*/) {}

// Likewise for the start after a completed download.
void App::autoStartIfIdle(const std::string& /*modelID*/, std::stop_token /*stop*/) {}

}  // namespace gui
