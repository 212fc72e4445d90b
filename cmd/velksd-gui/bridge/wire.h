// The wire format between the page and the native side, the same for every
// host: a call {"id": 7, "method": "ListModels", "args": [...]}, its answer
// {"id": 7, "ok": true, "result": ...} or {"id": 7, "ok": false, "error":
// "text"}, and an event {"event": "server:log", "payload": {...}} (no
// "payload" member for an event without one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace gui::bridge {

struct Call {
  base::Json id;  // echoed in the answer as the page sent it
  std::string method;
  base::Json args = base::Json::array();  // positional arguments
};

// ParseCall reads one call. The id (a number) is kept in *id as soon as it
// is known to be one, so a refusal of the rest can still reach the waiting
// caller.
base::Result<Call> ParseCall(std::string_view text, base::Json* id);

// The longest error text an answer carries; longer ones are cut.
inline constexpr size_t kMaxErrorBytes = 2048;

std::string OkAnswer(const base::Json& id, const base::Json& result);
std::string ErrorAnswer(const base::Json& id, std::string_view message);
std::string EventMessage(std::string_view name, const std::optional<base::Json>& payload);

}  // namespace gui::bridge
