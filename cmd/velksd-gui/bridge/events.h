// Events from the native side to the page: the fixed list of their names and
// the sinks that carry them.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace gui::bridge {

// Every event the page may receive; the page keeps the same list.
inline constexpr std::array<std::string_view, 11> kEventNames = {
    "server:status",           "server:log",          "engine:progress",      "video:progress",
    "model:download:progress", "model:download:done", "model:download:error", "models:changed",
    "server:needsModel",       "app:confirmClose",    "images:dropped",
};

bool KnownEvent(std::string_view name);

// EventSink takes events from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const std::optional<base::Json>& payload) = 0;
};

// WireSink turns each event into its wire text for a host's transport.
class WireSink : public EventSink {
 public:
  explicit WireSink(std::function<void(std::string)> deliver) : deliver_(std::move(deliver)) {}
  void Emit(std::string_view name, const std::optional<base::Json>& payload) override;

 private:
  std::function<void(std::string)> deliver_;
};

// RecordingSink keeps every event, for tests of the App.
class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::optional<base::Json> payload;
  };
  void Emit(std::string_view name, const std::optional<base::Json>& payload) override;
  std::vector<Event> Events() const;
  size_t Count(std::string_view name) const;
  // Clear forgets the events so far.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace gui::bridge
