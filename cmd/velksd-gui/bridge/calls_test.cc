/*
 * Drives Calls with a small service whose Slow method blocks on a gate, so a test decides when a
 * call is in flight and when it ends. Calls go in as wire text through Handle, run through the
 * dispatcher of the service's table, and their answers collect in Answers from whichever thread
 * replies. The tests check answer order, how failures turn into answers, and the bounded wait of
 * Shutdown.
 */
#include "bridge/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testutil/testutil.h"

namespace gui::bridge {
namespace {

using namespace std::chrono_literals;

// Gate holds calls of Wait until it opens.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    // Several Slow calls may be waiting, so all are woken. The gate never closes again, and a
    // later Wait passes at once.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Service {
  std::string Slow() {
    gate.Wait();
    return "slow";
  }
  std::string Fast() { return "fast"; }
  std::string Throws() { throw std::runtime_error("kaputt"); }
  base::Json BadJson() { return base::Json::parse("{"); }
  Gate gate;
};

const std::vector<MethodOf<Service>>& table() {
  // Static, because the fixture hands the dispatcher a span, which does not own the entries.
  static const std::vector<MethodOf<Service>> t = {
      Bind("Slow", &Service::Slow),
      Bind("Fast", &Service::Fast),
      Bind("Throws", &Service::Throws),
      Bind("BadJson", &Service::BadJson),
  };
  return t;
}

// Answers collects what the calls send back, from any thread.
class Answers {
 public:
  Calls::Reply Reply() {
    return [this](std::string a) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::move(a));
    };
  }
  // Waits for at least n answers but returns all that have come, so the exact matchers of the
  // callers also catch surplus ones.
  std::vector<std::string> WaitFor(size_t n) {
    EXPECT_TRUE(testutil::WaitFor([&] { return Got().size() >= n; }));
    return Got();
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

std::string call(int id, const std::string& method) {
  // call(1, "Slow") gives {"id":1,"method":"Slow","args":[]}. The method name is not escaped, so
  // it must need no escaping in JSON.
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":[]})";
}

class CallsTest : public testing::Test {
 protected:
  ~CallsTest() override { svc_.gate.Open(); }  // never leave a call hanging behind a failed check

  // Order matters: members go in reverse, so calls_ joins its threads while the service and the
  // answers they use still exist.
  Service svc_;
  Answers answers_;
  Calls calls_{Dispatcher(svc_, std::span<const MethodOf<Service>>(table()))};
};

TEST_F(CallsTest, EachCallRunsOnItsOwnAndAnswersInAnyOrder) {
  calls_.Handle(call(1, "Slow"), answers_.Reply());
  calls_.Handle(call(2, "Slow"), answers_.Reply());
  EXPECT_TRUE(testutil::WaitFor([&] { return calls_.Running() == 2; }));
  calls_.Handle(call(3, "Fast"), answers_.Reply());
  // Calls 1 and 2 are still held at the gate, so the answer to call 3 must be the only one.
  EXPECT_THAT(answers_.WaitFor(1), testing::ElementsAre(R"({"id":3,"ok":true,"result":"fast"})"));
  svc_.gate.Open();
  EXPECT_THAT(answers_.WaitFor(3), testing::UnorderedElementsAre(R"({"id":3,"ok":true,"result":"fast"})",
                                                                 R"({"id":1,"ok":true,"result":"slow"})",
                                                                 R"({"id":2,"ok":true,"result":"slow"})"));
  // A worker lowers the count only after its reply has returned, so three answers do not yet mean
  // zero running.
  EXPECT_TRUE(testutil::WaitFor([&] { return calls_.Running() == 0; }));
  EXPECT_TRUE(calls_.Shutdown(0ms));  // nothing left: no wait
}

TEST_F(CallsTest, FailuresBecomeFailedCalls) {
  calls_.Handle(call(1, "Throws"), answers_.Reply());
  calls_.Handle(call(2, "BadJson"), answers_.Reply());
  // No id can be read from this text, so its answer carries a null id.
  calls_.Handle("{", answers_.Reply());
  calls_.Handle(R"({"id":4,"method":"Nope"})", answers_.Reply());
  auto got = answers_.WaitFor(4);
  EXPECT_THAT(got, testing::Contains(R"({"id":1,"ok":false,"error":"kaputt"})"));
  EXPECT_THAT(got,
              testing::Contains(testing::StartsWith(R"({"id":2,"ok":false,"error":"[json.exception.parse_error)")));
  EXPECT_THAT(got,
              testing::Contains(testing::StartsWith(R"({"id":null,"ok":false,"error":"bridge call: invalid JSON)")));
  EXPECT_THAT(got, testing::Contains(R"({"id":4,"ok":false,"error":"unbekannte Methode: \"Nope\""})"));
}

TEST(CallsShutdown, BoundedWaitForCallsInFlight) {
  Service svc;
  Answers answers;
  {
    Calls calls(Dispatcher(svc, std::span<const MethodOf<Service>>(table())));
    calls.Handle(call(1, "Slow"), answers.Reply());
    EXPECT_TRUE(testutil::WaitFor([&] { return calls.Running() == 1; }));
    EXPECT_FALSE(calls.Shutdown(50ms));  // the slow call holds on
    calls.Handle(call(2, "Fast"), answers.Reply());
    // No wait is needed: a refused call is answered on the calling thread before Handle returns.
    EXPECT_THAT(answers.Got(), testing::ElementsAre(R"({"id":2,"ok":false,"error":"velksd-gui wird beendet"})"));
    svc.gate.Open();
    EXPECT_TRUE(calls.Shutdown(20s));
    EXPECT_EQ(calls.Running(), 0u);
  }
  // The block's end has joined the threads. The refusal comes first because the gate opened only
  // after it.
  EXPECT_THAT(answers.Got(), testing::ElementsAre(R"({"id":2,"ok":false,"error":"velksd-gui wird beendet"})",
                                                  R"({"id":1,"ok":true,"result":"slow"})"));
}

}  // namespace
}  // namespace gui::bridge
