// The method table of the App: every name the page may call, in one list.
#pragma once

#include <span>

#include "bridge/binding.h"

namespace gui {
class App;
}

namespace gui::bridge {

using Method = MethodOf<App>;

// Methods gives the table in name order. A part of the panel that is not
// built yet keeps its names as Unbound entries.
std::span<const Method> Methods();

// AppDispatch runs calls against the app through the table.
Dispatch AppDispatch(App& app);

}  // namespace gui::bridge
