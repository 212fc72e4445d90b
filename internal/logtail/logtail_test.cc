#include "logtail/logtail.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "testutil/testutil.h"

namespace logtail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::TempDir;
using testutil::WaitFor;

TEST(Clean, Lines) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "[INFO ] main.cpp:148  - listening", "[INFO ] main.cpp:148  - listening"},
      {"line breaks", "text\r\n\r\n", "text"},
      {"two bar states, the last one kept",
       "\r  |=====>     | 1/2 - 4.37it/s\x1b[K\r  |==========| 2/2 - 69.53it/s\x1b[K\r\n",
       "  |==========| 2/2 - 69.53it/s"},
      {"colour codes", "\x1b[1;32mINFO\x1b[0m ready", "INFO ready"},
      {"private mode sequence", "\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"},
      {"escape without its letter is kept", "a\x1b[12", "a\x1b[12"},
      {"trailing blanks and tabs", "text \t \t", "text"},
      {"leading blanks kept", "  indented", "  indented"},
      {"only redraws", "\r\r\n", ""},
      {"only a colour code", "\x1b[0m\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

void appendTo(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// truncateTo empties the file the way the server does at an engine start.
void truncateTo(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  if (!text.empty()) appendTo(p, text);
}

// Tail runs Follow on its own thread and records what it delivers.
class Tail {
 public:
  explicit Tail(fs::path path, FollowOptions opt = fast()) : path_(std::move(path)), opt_(std::move(opt)) {
    opt_.line = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
    };
    opt_.partial = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu_);
      partials_.push_back(t);
    };
    thread_ = std::jthread([this](std::stop_token stop) {
      auto st = Follow(path_, stop, opt_);
      std::lock_guard<std::mutex> lock(mu_);
      result_ = st;
    });
  }

  static FollowOptions fast() {
    FollowOptions o;
    o.openTimeout = 20s;
    o.pollInterval = 2ms;
    return o;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> Partials() {
    std::lock_guard<std::mutex> lock(mu_);
    return partials_;
  }
  bool WaitLines(size_t n) {
    return WaitFor([&] { return Lines().size() >= n; });
  }
  bool WaitPartials(size_t n) {
    return WaitFor([&] { return Partials().size() >= n; });
  }
  // Stop raises the stop signal and waits for Follow to return.
  base::Status Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return *result_;
  }
  bool Returned() {
    std::lock_guard<std::mutex> lock(mu_);
    return result_.has_value();
  }

 private:
  fs::path path_;
  FollowOptions opt_;
  std::mutex mu_;
  std::vector<std::string> lines_, partials_;
  std::optional<base::Status> result_;
  std::jthread thread_;  // last: joined before the rest goes
};

class FollowTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path log_ = dir_ / "sd-server.log";
};

TEST_F(FollowTest, DeliversWhatTheFileHoldsThenWhatIsAdded) {
  appendTo(log_, "one\ntwo\n\x1b[0m\n");
  Tail tail(log_);
  ASSERT_TRUE(tail.WaitLines(2));
  appendTo(log_, "thr");
  appendTo(log_, "ee");
  // A line is delivered once its line feed is there, whole.
  appendTo(log_, "\nfour\n");
  ASSERT_TRUE(tail.WaitLines(4));
  EXPECT_TRUE(tail.Stop());
  EXPECT_THAT(tail.Lines(), ElementsAre("one", "two", "three", "four"));
  EXPECT_TRUE(tail.Partials().empty());  // no carriage return, no redraw
}

TEST_F(FollowTest, WaitsForTheFileToAppear) {
  Tail tail(log_);
  appendTo(log_, "finally\n");
  ASSERT_TRUE(tail.WaitLines(1));
  EXPECT_TRUE(tail.Stop());
}

TEST_F(FollowTest, OpenErrors) {
  {
    SCOPED_TRACE("the file never appears");
    FollowOptions o;
    o.openTimeout = 120ms;
    auto st = Follow(dir_ / "missing.log", {}, o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::NotFound));
    EXPECT_THAT(st.error().message(), HasSubstr("missing.log: no such file or directory"));
  }
  {
    SCOPED_TRACE("stop ends the tries with the last error");
    Tail tail(dir_ / "missing.log");  // 20 s to appear
    auto st = tail.Stop();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));
  }
  {
    SCOPED_TRACE("a folder is not a log");
    FollowOptions o;
    o.openTimeout = 0ms;
    auto st = Follow(dir_.path(), {}, o);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("is a directory"));
  }
}

// The engine redraws its bar with carriage returns and ends the line only
// after the last step: the states in between arrive as partial texts.
TEST_F(FollowTest, ReportsRedrawsOfTheUnfinishedLine) {
  appendTo(log_, "[INFO ] stable-diffusion.cpp:2850 - sampling using Euler method\n");
  Tail tail(log_);
  ASSERT_TRUE(tail.WaitLines(1));
  appendTo(log_, "\r  |=================>                | 1/3 - 4.37it/s\x1b[K");
  ASSERT_TRUE(tail.WaitPartials(1));
  appendTo(log_, "\r  |=================================>| 2/3 - 4.");
  ASSERT_TRUE(tail.WaitPartials(2));  // a redraw in writing shows what has come
  appendTo(log_, "40it/s\x1b[K");
  ASSERT_TRUE(tail.WaitPartials(3));
  appendTo(log_, "\r  |==================================| 3/3 - 4.41it/s\x1b[K\n");
  ASSERT_TRUE(tail.WaitLines(2));
  EXPECT_TRUE(tail.Stop());
  EXPECT_THAT(tail.Partials(), ElementsAre("  |=================>                | 1/3 - 4.37it/s",
                                           "  |=================================>| 2/3 - 4.",
                                           "  |=================================>| 2/3 - 4.40it/s"));
  EXPECT_THAT(tail.Lines(), ElementsAre("[INFO ] stable-diffusion.cpp:2850 - sampling using Euler method",
                                        "  |==================================| 3/3 - 4.41it/s"));
}

// The acceptance case: a writer appends in pieces, the server truncates the
// log at an engine start mid-run, and the process exits right after its last
// lines. Every line arrives once, in order, and nothing of the old run after
// the truncation.
TEST_F(FollowTest, WriterWithTruncationAndExit) {
  appendTo(log_, "");
  std::vector<std::string> oldRun, newRun;
  for (int i = 0; i < 60; i++)
    oldRun.push_back("old run line " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 9, '.'));
  for (int i = 0; i < 80; i++)
    newRun.push_back("new " + std::to_string(i));
  Tail tail(log_);
  auto writeRun = [&](const std::vector<std::string>& run, size_t already) {
    for (size_t i = 0; i < run.size(); i++) {
      std::string text = run[i] + "\n";
      // Pieces of 1, 5 and the rest, so lines straddle reads.
      appendTo(log_, text.substr(0, 1));
      appendTo(log_, text.substr(1, 5));
      appendTo(log_, text.substr(6));
      // Now and then the writer lets the follower catch up, never after the
      // last lines, which the stop must bring.
      if (i % 10 == 9 && i + 1 < run.size()) {
        ASSERT_TRUE(tail.WaitLines(already + i + 1));
      }
    }
  };
  std::jthread writer([&] {
    writeRun(oldRun, 0);
    ASSERT_TRUE(tail.WaitLines(oldRun.size()));
    // The old run's unfinished bar is dropped with it.
    appendTo(log_, "\r  |====>   | 1/20 - 1.00it/s");
    truncateTo(log_, "");
    writeRun(newRun, oldRun.size());
  });
  writer.join();
  // The exit: stop right after the last write, without waiting for it.
  EXPECT_TRUE(tail.Stop());
  std::vector<std::string> want = oldRun;
  want.insert(want.end(), newRun.begin(), newRun.end());
  EXPECT_EQ(tail.Lines(), want);
}

// What happens in the last moment before the stop is found by the final read
// alone: the poll interval is far longer than the test.
TEST(Follow, FinalReadAfterStop) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"lines appended",
       [](const fs::path& p) { appendTo(p, "second\nthird\nunfinished"); },
       {"first line of the old run", "second", "third"}},
      {"truncated and rewritten shorter",
       [](const fs::path& p) { truncateTo(p, "new\n"); },
       {"first line of the old run", "new"}},
      {"truncated and rewritten longer",
       [](const fs::path& p) { truncateTo(p, "a new run that is longer than the old one\n"); },
       {"first line of the old run", "a new run that is longer than the old one"}},
      {"replaced by another file",
       [](const fs::path& p) {
         fs::path fresh = p.parent_path() / "fresh.log";
         appendTo(fresh, "from the new file\n");
         fs::rename(fresh, p);
       },
       {"first line of the old run", "from the new file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path log = dir / "sd-server.log";
    appendTo(log, "first line of the old run\n");
    FollowOptions o = Tail::fast();
    o.pollInterval = 1h;
    Tail tail(log, o);
    ASSERT_TRUE(tail.WaitLines(1));
    c.change(log);
    EXPECT_TRUE(tail.Stop());
    EXPECT_EQ(tail.Lines(), c.want);
  }
}

TEST_F(FollowTest, OverLongLineIsCutAndTheNextArrivesWhole) {
  appendTo(log_, std::string(MaxPending + 300000, 'x') + "\nnext\n");
  Tail tail(log_);
  ASSERT_TRUE(tail.WaitLines(2));
  EXPECT_TRUE(tail.Stop());
  auto lines = tail.Lines();
  EXPECT_EQ(lines[0], std::string(MaxPending, 'x'));
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace logtail
