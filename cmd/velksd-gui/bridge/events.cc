/*
 * Checks event names against the fixed list and implements two sinks: one passes each event on as
 * wire text, the other stores it under a mutex so that tests can read it while other threads emit.
 */
#include "bridge/events.h"

#include <algorithm>

#include "bridge/wire.h"

namespace gui::bridge {

bool KnownEvent(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

void WireSink::Emit(std::string_view name, const std::optional<base::Json>& payload) {
  // Without a deliver function the event is dropped; calling an empty std::function would throw.
  if (deliver_) deliver_(EventMessage(name, payload));
}

void RecordingSink::Emit(std::string_view name, const std::optional<base::Json>& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({std::string(name), payload});
}

std::vector<RecordingSink::Event> RecordingSink::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

size_t RecordingSink::Count(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

void RecordingSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

}  // namespace gui::bridge
