// The transfer engine against the loopback test server: many bodies in
// flight arrive whole and in order in their sinks, refusals and faults end
// their own transfer alone, and the cap may change while they run. Also
// run under ThreadSanitizer (scripts/test), and under Wine against the
// WinInet engine and the Windows test server (support/win32/test_server.h).
#include "net/transfer_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#ifdef _WIN32
#include "support/win32/test_server.h"
#else
#include "support/test_server.h"
#endif

namespace vellumtide {
namespace {

using namespace std::chrono_literals;

class StringSink : public TransferSink {
 public:
  explicit StringSink(std::size_t refuseAfter = 0)
      : refuseAfter_(refuseAfter) {}
  bool Write(const char* data, std::size_t size) override {
    body.append(data, size);
    return refuseAfter_ == 0 || body.size() < refuseAfter_;
  }
  std::string body;

 private:
  const std::size_t refuseAfter_;
};

class TransferEngineTest : public ::testing::Test {
 protected:
  TransferEngineTest() {
    THTTPTimeouts timeouts;
    timeouts.receive = 2000;
    engine_ = MakeTransferEngine("ZAZUVO3_CLIENT", timeouts);
  }

  std::int32_t Start(const std::string& path,
                     const std::shared_ptr<TransferSink>& sink,
                     TTransferLimits limits = {}) {
    TransferRequest request;
    request.url = server_.url(path);
    request.limits = limits;
    return engine_->Start(request, sink);
  }

  // Polls until the transfer ends; its final result.
  TransferResult Wait(std::int32_t id) {
    TransferResult result;
    EXPECT_TRUE(WaitUntil(
        [&] {
          result = engine_->Poll(id);
          return IsFinal(result.status);
        },
        20s, 2ms));
    return result;
  }

  TestServer server_;
  std::unique_ptr<TransferEngine> engine_;
};

TEST_F(TransferEngineTest, ManyBodiesArriveWholeOverFewConnections) {
  ASSERT_NE(engine_, nullptr);
  std::vector<std::shared_ptr<StringSink>> sinks;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    const std::size_t size = 1000 + 37000 * static_cast<std::size_t>(i);
    sinks.push_back(std::make_shared<StringSink>());
    ids.push_back(Start("/large?size=" + std::to_string(size), sinks.back()));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const TransferResult result = Wait(ids[i]);
    EXPECT_EQ(result.status, TRequestStatus::kDone) << result.failure;
    EXPECT_EQ(sinks[i]->body, TestServer::PatternBody(1000 + 37000 * i));
    EXPECT_EQ(result.received,
              static_cast<std::int64_t>(sinks[i]->body.size()));
  }
  // Kept alive and reused: no connection per request.
  EXPECT_LE(server_.ConnectionCount(), kTransferConnections);
  EXPECT_EQ(engine_->Poll(ids[0]).status, TRequestStatus::kFailed)
      << "a final status is answered once";
}

struct FaultRow {
  const char* path;
  TTransferLimits limits;
  std::size_t refuseAfter;
  // What the log line says; "" for the sink's refusal, which the sink tells.
  const char* why;
};

class TransferEngineFaults : public TransferEngineTest,
                             public ::testing::WithParamInterface<FaultRow> {};

TEST_P(TransferEngineFaults, FailThatTransferAlone) {
  ASSERT_NE(engine_, nullptr);
  const FaultRow row = GetParam();
  auto good = std::make_shared<StringSink>();
  const std::int32_t goodId = Start("/large?size=300000", good);
  auto sink = std::make_shared<StringSink>(row.refuseAfter);
  const TransferResult bad = Wait(Start(row.path, sink, row.limits));
  EXPECT_EQ(bad.status, TRequestStatus::kFailed);
  if (row.why[0] == '\0') {
    EXPECT_EQ(bad.failure, "");
  } else {
    EXPECT_NE(bad.failure.find("HTTP request"), std::string::npos)
        << bad.failure;
    EXPECT_NE(bad.failure.find(row.why), std::string::npos) << bad.failure;
  }
  EXPECT_EQ(Wait(goodId).status, TRequestStatus::kDone);
  EXPECT_EQ(good->body, TestServer::PatternBody(300000));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransferEngineFaults,
    ::testing::Values(
        FaultRow{"/notfound", {}, 0, "HTTP status 404"},
        FaultRow{"/status/500", {}, 0, "HTTP status 500"},
        FaultRow{
            "/cut?size=100000&send=5000", {}, 0, "HTTP request error: 12030"},
        FaultRow{"/stall?send=10", {}, 0, "HTTP request error: 12002"},
        FaultRow{"/stall?send=10", TTransferLimits{-1, 500, 0, 0}, 0,
                 " timed out: 10 bytes in "},
        FaultRow{"/large?size=100000", TTransferLimits{99999, 0, 0, 0}, 0,
                 " refused: 100000 bytes announced, at most 99999 taken"},
        FaultRow{"/slow?size=400000&chunk=100&delay=50",
                 TTransferLimits{-1, 0, 100000, 300}, 0, " too slow: "},
        FaultRow{"/large?size=100000", {}, 5000, ""}));

TEST_F(TransferEngineTest,
       AnEngineLeftIdlePastItsTimeOutGivesANewTransferItsTurn) {
  THTTPTimeouts timeouts;
  timeouts.receive = 300;
  engine_ = MakeTransferEngine("ZAZUVO3_CLIENT", timeouts);
  ASSERT_NE(engine_, nullptr);
  // Idle longer than the receive time-out, as while a large game is checked.
  std::this_thread::sleep_for(500ms);
  auto sink = std::make_shared<StringSink>();
  const std::int32_t id = Start("/hold", sink);
  // Answered well within the time-out, counted from the transfer's start.
  std::this_thread::sleep_for(100ms);
  server_.OpenGate();
  const TransferResult result = Wait(id);
  EXPECT_EQ(result.status, TRequestStatus::kDone) << result.failure;
  EXPECT_EQ(sink->body, TestServer::kHeldBody);
}

TEST_F(TransferEngineTest, TheCapChangesWhileTransfersRunAndCancelEnds) {
  ASSERT_NE(engine_, nullptr);
  engine_->SetRateCap(200000);
  auto slowed = std::make_shared<StringSink>();
  const std::int32_t id = Start("/large?size=4000000", slowed);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(IsFinal(engine_->Poll(id).status)) << "held by the cap";
  engine_->SetRateCap(0);
  EXPECT_EQ(Wait(id).status, TRequestStatus::kDone);
  EXPECT_EQ(slowed->body.size(), 4000000u);

  engine_->SetRateCap(100000);
  auto cancelled = std::make_shared<StringSink>();
  const std::int32_t other = Start("/large?size=4000000", cancelled);
  std::this_thread::sleep_for(100ms);
  engine_->Cancel(other);
  // The engine has let go of the sink: nothing writes to it any more.
  EXPECT_EQ(cancelled.use_count(), 1);
  const std::size_t got = cancelled->body.size();
  EXPECT_LT(got, 4000000u);
  EXPECT_EQ(engine_->Poll(other).status, TRequestStatus::kFailed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cancelled->body.size(), got);
}

}  // namespace
}  // namespace vellumtide
