/*
 * Checks what App::emit does with an event: a known name reaches the sink with its payload, an
 * unknown one is dropped with a warning, and an App without a sink ignores the call. Each test
 * builds its own App, so events never carry over.
 */
#include "app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace gui {
namespace {

TEST(Emit, ReachesTheSinkWithItsPayload) {
  bridge::RecordingSink sink;
  App app(&sink);
  app.emit("server:status");
  app.emit("server:log", base::Json{{"channel", "stdout"}, {"line", "log: /x"}});
  app.emit("images:dropped", base::Json::array());
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "server:status");
  EXPECT_FALSE(events[0].payload.has_value());
  EXPECT_EQ(base::WriteJSON(*events[1].payload), R"({"channel":"stdout","line":"log: /x"})");
  // An empty list is a payload, not its absence.
  EXPECT_EQ(base::WriteJSON(*events[2].payload), "[]");
}

TEST(Emit, UnknownNamesAreRefused) {
  bridge::RecordingSink sink;
  App app(&sink);
  testutil::LogCapture log;
  // Differs from a known name only in its capital S, so names are matched case by case.
  app.emit("server:Status");
  // Only the beginning of real names such as model:download:done, which is not enough.
  app.emit("model:download");
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_EQ(log.Count(" WARN event not sent: unknown name name=server:Status"), 1u);
}

TEST(Emit, WithoutASinkNothingHappens) {
  App app;
  app.emit("server:status");  // no window yet (the paths verb): a no-op
}

TEST(Version, WithoutTheLeadingV) {
  EXPECT_EQ(App().Version(), "0.6.0");
}

}  // namespace
}  // namespace gui
