// The request service against a loopback server: ids and the table, GET and
// POST transfers, their log lines, the POST connection cache and shutdown.
#include "net/http_requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/exceptions.h"
#include "lib/log.h"
#include "net/http_state.h"
#include "net/inet.h"
#include "programs/updater/program_modules.h"
#include "support/header_trickle_server.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;

namespace vellumtide {
namespace {

// Compares only the tail, so a message may carry any prefix. The size test must come first: with a
// tail longer than the text the subtraction would wrap and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Joins the log into one failure message, so a missing line can be compared with what was really
// written.
std::string Dump(const std::vector<std::string>& lines) {
  std::string text = "log:";
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// Matches whole lines only. A line with a varying part, such as a thread ID, needs a prefix or
// suffix test instead.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, which makes the kernel choose a free one; getsockname then reads
  // back which. The socket is bound but never listens, and closing it gives the port up again, so
  // a later connect finds nobody there.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets a fresh log, server and set of modules, so its request ids start at 1 and the
// expected log lines can name ids outright. Tests work through Service() and read the log only
// after the modules are gone.
class HttpRequestsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the modules already exist when the log is
  // pointed at this test's own file.
  HttpRequestsTest() { UseLogFile(logPath_.string()); }
  ~HttpRequestsTest() override {
    // The modules go first, while the server their workers talk to still exists. The forced open
    // error is cleared afterwards, even when a test stopped early at an ASSERT, so it cannot leak
    // into the next test.
    modules_.reset();
    InetFailOpenForTest(0);
  }

  RequestService& Service() { return modules_->requests(); }
  THTTPState& State() { return Service().state(); }
  void ShortenReceiveTimeout(std::uint32_t ms) {
    // Starts from the default timeouts and replaces only the receive one, given in milliseconds.
    // Call it before starting the requests it should govern.
    THTTPTimeouts timeouts;
    timeouts.receive = ms;
    Service().SetTimeouts(timeouts);
  }

  // Polls as the engine does until the request ends; its status (kFree when it
  // did not end in time).
  TRequestStatus Await(std::int32_t id, std::string& body) {
    // Collecting a final result frees the slot, so await each id only once; a second call would
    // raise "request not found". No test expects kFree, so a request that does not end in time
    // fails the caller's comparison.
    TRequestStatus status = TRequestStatus::kFree;
    const bool ended = WaitUntil([&] {
      status = Service().GetRequestResult(id, body);
      if (IsFinal(status)) return true;
      // While the request runs, each poll must leave the body empty, even if the caller passed in
      // old text or part of the answer has already arrived.
      EXPECT_EQ(body, "");
      return false;
    });
    return ended ? status : TRequestStatus::kFree;
  }

  // Shuts the modules down, which lets every worker finish, and returns the
  // log's texts.
  std::vector<std::string> FinalLog() {
    // After this modules_ is empty, so Service() and State() must not be used again in the test.
    // The server stays up, and its records can still be read.
    modules_.reset();
    return LogTexts(logPath_);
  }

  std::string Url(const std::string& path) const { return server_.url(path); }

  // The order of these members matters: logPath_ is built from dir_, and the modules are built
  // last and destroyed first, so the server and the log directory outlive the workers that use
  // them.
  TempDir dir_;
  std::filesystem::path logPath_ = dir_ / "GameUpdate.log";
  TestServer server_;
  // Held in an optional so that a test can shut the modules down early through FinalLog() and then
  // look at what the shutdown wrote.
  std::optional<ProgramModules> modules_{std::in_place};
};

// Catches EWarning alone; another exception type escapes and fails the test. The fallback text
// ends like none of the expected messages, so a call that raises nothing fails the comparison too.
std::string WarningText(const std::function<void()>& call) {
  try {
    call();
  } catch (const EWarning& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// An abandoned request gives its slot back: at once when it has ended, as
// its worker ends when it still runs; nothing is left to collect.
TEST_F(HttpRequestsTest, AbandonedRequestsGiveTheirSlotsBack) {
  const std::int32_t ended =
      Service().HTTPRequest(Url("/plain"), "", 0, kContentText);
  // Ended: its result waits to be collected.
  ASSERT_TRUE(WaitUntil([&] {
    // The table is read directly under its lock because GetRequestResult would collect the ended
    // request and free the slot, leaving nothing to abandon.
    CritSectGuard guard(State().HTTPLock);
    return std::any_of(std::begin(State().Requests), std::end(State().Requests),
                       [&](const TRequest& r) {
                         return r.id == ended && IsFinal(r.status.load());
                       });
  }));
  std::vector<std::int32_t> running;
  // Nineteen held requests and the ended one fill all 20 slots. The held ones cannot end until the
  // gate opens, so the next request fits only if abandoning the ended one freed its slot.
  for (int i = 0; i < 19; ++i) {
    running.push_back(Service().HTTPRequest(Url("/hold"), "", 0, kContentText));
  }
  Service().AbandonRequest(ended);
  std::string body;
  EXPECT_TRUE(
      EndsWith(WarningText([&] { Service().GetRequestResult(ended, body); }),
               "HTTP: request not found, ID=" + std::to_string(ended)));
  // The table was full but for the ended one's slot.
  const std::int32_t last =
      Service().HTTPRequest(Url("/hold"), "", 0, kContentText);
  // These workers are still running, so their slots are not free yet. They come free only after
  // the gate opens and each worker ends, which is what the wait below checks for the whole table.
  for (std::int32_t id : running) Service().AbandonRequest(id);
  Service().AbandonRequest(last);
  Service().AbandonRequest(9999);  // unknown: ignored
  server_.OpenGate();
  EXPECT_TRUE(WaitUntil([&] {
    CritSectGuard guard(State().HTTPLock);
    return std::all_of(std::begin(State().Requests), std::end(State().Requests),
                       [](const TRequest& r) {
                         return r.status.load() == TRequestStatus::kFree;
                       });
  }));
  // Their transfers were logged all the same.
  const std::vector<std::string> log = FinalLog();
  EXPECT_TRUE(
      Has(log, "Request " + std::to_string(last) + " completed, " +
                   std::to_string(std::string(TestServer::kHeldBody).size()) +
                   " bytes received: " + TestServer::kHeldBody))
      << Dump(log);
}

// Follows one GET from start to collection, then checks what the server saw and what the log
// holds. Collecting the result empties the slot, so afterwards the progress is -1 and a second
// collection raises.
TEST_F(HttpRequestsTest, GetDeliversTheBodyOnceAndLogsTheTransfer) {
  const std::int32_t id =
      Service().HTTPRequest(Url("/plain"), "", 0, kContentText);
  EXPECT_EQ(id, 1);
  std::string body;
  EXPECT_EQ(Await(id, body), TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::kPlainBody);
  EXPECT_EQ(Service().GetRequestProgress(id), -1);
  EXPECT_TRUE(
      EndsWith(WarningText([&] { Service().GetRequestResult(id, body); }),
               "HTTP: request not found, ID=1"));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("User-Agent"), "ZAZUVO3_CLIENT");
  EXPECT_EQ(requests[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));

  const auto log = FinalLog();
  ASSERT_FALSE(log.empty());
  // The eight characters after the prefix differ from run to run, so only their form is checked:
  // upper-case hex digits. Being log[0], the line must also come before the request's own lines.
  const std::string init = "HTTP Init: ";
  ASSERT_EQ(log[0].size(), init.size() + 8) << log[0];
  EXPECT_EQ(log[0].substr(0, init.size()), init);
  EXPECT_EQ(log[0].find_first_not_of("0123456789ABCDEF", init.size()),
            std::string::npos)
      << log[0];
  EXPECT_TRUE(Has(log, "GET 1: " + Url("/plain"))) << Dump(log);
  EXPECT_TRUE(Has(log, std::string("Request 1 completed, 26 bytes "
                                   "received: ") +
                           TestServer::kPlainBody))
      << Dump(log);
  // The middle of this line holds a thread ID that cannot be predicted, so only its start and its
  // end are compared.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Thread ID:", 0) == 0 && EndsWith(l, " named HTTP-1");
  })) << Dump(log);
  EXPECT_TRUE(Has(log, "Thread HTTP-1 unregistered")) << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP terminating")) << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP Done")) << Dump(log);
}

// Twenty held requests take ids 1 to 20 and fill the table. The refused one uses up no id: once
// one slot is collected, the next request gets 21, not 22 and not the freed id 5.
TEST_F(HttpRequestsTest, TwentyRequestsFillTheTableAndIdsAreNeverReused) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(Service().HTTPRequest(Url("/hold"), "", 0, kContentText));
  }
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 20);
  EXPECT_TRUE(EndsWith(WarningText([&] {
                         Service().HTTPRequest(Url("/plain"), "", 0,
                                               kContentText);
                       }),
                       "HTTP: too many HTTP requests"));

  server_.OpenGate();
  std::string body;
  ASSERT_EQ(Await(ids[4], body), TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::kHeldBody);
  EXPECT_EQ(Service().HTTPRequest(Url("/plain"), "", 0, kContentText), 21);

  // Id 0 is never handed out, and id 5 was collected above. Its slot now belongs to request 21, so
  // a lookup must go by id and not by slot.
  for (std::int32_t id : {0, ids[4]}) {
    EXPECT_TRUE(
        EndsWith(WarningText([&] { Service().GetRequestResult(id, body); }),
                 "HTTP: request not found, ID=" + std::to_string(id)));
  }
  for (std::int32_t id : ids) {
    if (id != ids[4]) {
      EXPECT_EQ(Await(id, body), TRequestStatus::kDone);
    }
  }
  EXPECT_EQ(Await(21, body), TRequestStatus::kDone);
}

TEST_F(HttpRequestsTest, ProgressIsKnownOnlyWhileReceivingOrDone) {
  // Twenty seconds outlast the ten-second waits below, so the two stalled requests stay in their
  // states instead of timing out while they are examined.
  ShortenReceiveTimeout(20000);
  const std::int32_t waiting =
      Service().HTTPRequest(Url("/stall-headers"), "", 0, kContentText);
  const std::int32_t receiving =
      Service().HTTPRequest(Url("/stall?send=10"), "", 0, kContentText);
  const std::int32_t done =
      Service().HTTPRequest(Url("/plain"), "", 0, kContentText);
  const std::int32_t failed =
      Service().HTTPRequest(Url("/notfound"), "", 0, kContentText);

  // The checks below expect four different states at once, so all four requests must have reached
  // the server first. Otherwise -1 for the waiting one could just mean that it had not been sent.
  ASSERT_TRUE(server_.WaitForRequests(4, std::chrono::seconds(10)));
  // A read returns once its 16384 bytes are in, so the stalled body's first
  // bytes are not counted yet.
  EXPECT_TRUE(WaitUntil(
      [&] { return Service().GetRequestProgress(receiving) == 0; }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return Service().GetRequestProgress(done) == 26; }, 10s));
  EXPECT_EQ(Service().GetRequestProgress(waiting), -1);
  // Starts with old text to show that a poll of an unfinished request clears the caller's string
  // rather than leaving it alone.
  std::string body = "stale";
  EXPECT_EQ(Service().GetRequestResult(waiting, body),
            TRequestStatus::kStarted);
  EXPECT_EQ(body, "");
  EXPECT_EQ(Service().GetRequestResult(receiving, body),
            TRequestStatus::kReceiving);
  EXPECT_EQ(body, "");

  // A failed request keeps its slot until collected but shows no progress.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::any_of(std::begin(State().Requests),
                           std::end(State().Requests), [&](const TRequest& r) {
                             return r.id == failed &&
                                    r.status.load() == TRequestStatus::kFailed;
                           });
      },
      10s));
  EXPECT_EQ(Service().GetRequestProgress(failed), -1);
  EXPECT_EQ(Service().GetRequestProgress(999), -1);
  EXPECT_EQ(Await(done, body), TRequestStatus::kDone);
  EXPECT_EQ(Service().GetRequestProgress(done), -1);
}

TEST_F(HttpRequestsTest, UrlsWithoutTheExactPrefixGetIt) {
  const std::string hostPath = server_.hostPort() + "/plain";
  const std::int32_t bare =
      Service().HTTPRequest(hostPath, "", 0, kContentText);
  std::string body;
  EXPECT_EQ(Await(bare, body), TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::kPlainBody);

  const std::vector<std::string> others = {"HTTP://" + hostPath,
                                           "ftp://" + hostPath};
  std::vector<std::int32_t> ids;
  for (const std::string& url : others) {
    ids.push_back(Service().HTTPRequest(url, "", 0, kContentText));
  }
  for (std::int32_t id : ids)
    EXPECT_EQ(Await(id, body), TRequestStatus::kFailed);

  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "GET 1: http://" + hostPath)) << Dump(log);
  EXPECT_TRUE(Has(log, "GET 2: http://HTTP://" + hostPath)) << Dump(log);
  EXPECT_TRUE(Has(log, "GET 3: http://ftp://" + hostPath)) << Dump(log);
}

TEST_F(HttpRequestsTest, BlanksInAUrlReachTheServerEscaped) {
  // The handler is registered under the decoded name, so it is reached only if the blank was
  // escaped on the way. A raw blank would end the target in the HTTP request line.
  server_.Get("/data/my file.pak_",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content("packed", "application/octet-stream");
              });
  std::string body;
  EXPECT_EQ(Await(Service().HTTPRequest(Url("/data/my file.pak_"), "", 0,
                                        kContentText),
                  body),
            TRequestStatus::kDone);
  EXPECT_EQ(body, "packed");
  const auto log = FinalLog();
  // The log keeps the name as the list gave it.
  EXPECT_TRUE(Has(log, "GET 1: " + Url("/data/my file.pak_"))) << Dump(log);
}

// For a GET, 404 and 500 give kFailed but still hand over the page, so a caller must look at the
// status and not at whether the body is empty. 204 and a 302 without a target count as done.
TEST_F(HttpRequestsTest, ErrorStatusFailsButHandsOverThePage) {
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/notfound"), "", 0, kContentText), body),
      TRequestStatus::kFailed);
  EXPECT_EQ(body, TestServer::kNotFoundPage);
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/status/500"), "", 0, kContentText),
            body),
      TRequestStatus::kFailed);
  EXPECT_EQ(body, TestServer::StatusBody(500));
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/status/204"), "", 0, kContentText),
            body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, "");
  // A redirect without a place to go reaches the program.
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/status/302"), "", 0, kContentText),
            body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::StatusBody(302));

  // A bad status is not a transport failure: no line of its own.
  const auto log = FinalLog();
  EXPECT_FALSE(AnyLineContains(log, "failed")) << Dump(log);
  EXPECT_FALSE(AnyLineContains(log, "Request 1 completed")) << Dump(log);
  EXPECT_FALSE(AnyLineContains(log, "Request 2 completed")) << Dump(log);
  // Request 3 is the 204 answer: an empty body still gets its completed line, with a count of 0
  // and nothing after the colon.
  EXPECT_TRUE(Has(log, "Request 3 completed, 0 bytes received: ")) << Dump(log);
}

// A followed redirect shows up as two requests at the server but one result for the caller. A
// loop, unlike a bad status, counts as a transport failure: the body is empty and the log gets a
// line.
TEST_F(HttpRequestsTest, RedirectsAreFollowedAndLoopsFail) {
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/redirect"), "", 0, kContentText), body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::kPlainBody);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/plain");

  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/redirect-loop"), "", 0, kContentText),
            body),
      TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "HTTP request 2 failed: " + Url("/redirect-loop") +
                           " eCode: 12156 code: 47"))
      << Dump(log);
}

TEST_F(HttpRequestsTest, UnreachableHostFailsWithAnEmptyBodyAndOneLine) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/plain";
  std::string body = "stale";
  EXPECT_EQ(Await(Service().HTTPRequest(url, "", 0, kContentText), body),
            TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  const auto log = FinalLog();
  // Counting by prefix, not by the full text, also catches a second failure line with other codes
  // for the same request.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind("HTTP request", 0) == 0;
                          }),
            1);
  EXPECT_TRUE(
      Has(log, "HTTP request 1 failed: " + url + " eCode: 12029 code: 7"))
      << Dump(log);
}

TEST_F(HttpRequestsTest, BodyCutShortFailsWithWhatArrived) {
  std::string body;
  // The server announces 65536 bytes but sends 20000, which is one full read of 16384 and 3616
  // bytes of the next. The bytes of the read that was cut off must therefore be kept as well.
  EXPECT_EQ(Await(Service().HTTPRequest(Url("/cut?size=65536&send=20000"), "",
                                        0, kContentText),
                  body),
            TRequestStatus::kFailed);
  EXPECT_EQ(body, TestServer::PatternBody(20000));
  const auto log = FinalLog();
  // Reads that keep failing are given up after a few tries.
  EXPECT_EQ(std::count(log.begin(), log.end(), "HTTP request error: 12030"), 3);
}

// The same timeout ends both requests but leaves different traces. A stall within the body keeps
// the 10 bytes that came and logs a read error; a stall before the headers gives an empty body and
// a request failure with id and URL.
TEST_F(HttpRequestsTest, StallingServerTimesOut) {
  ShortenReceiveTimeout(300);
  const std::int32_t midBody =
      Service().HTTPRequest(Url("/stall?send=10"), "", 0, kContentText);
  const std::int32_t noHeaders =
      Service().HTTPRequest(Url("/stall-headers"), "", 0, kContentText);
  std::string body;
  EXPECT_EQ(Await(midBody, body), TRequestStatus::kFailed);
  EXPECT_EQ(body, TestServer::PatternBody(10));
  EXPECT_EQ(Await(noHeaders, body), TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "HTTP request error: 12002")) << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP request 2 failed: " + Url("/stall-headers") +
                           " eCode: 12002 code: 28"))
      << Dump(log);
}

// The watch closes the handle from its own thread while the worker's read
// is driving the transfer; each request must end with its own line and
// leave the transport whole, however the two threads meet.
TEST_F(HttpRequestsTest, LimitsEndTricklesWhileTheyAreRead) {
  // The fields are, in order, the body limit, the deadline, the minimum rate and the time that
  // goes with the rate. Here -1 lifts the body limit and zeros switch the others off, so each set
  // has exactly one way to end the transfer.
  const TTransferLimits slowLimits{-1, 0, 1000000, 150};
  const TTransferLimits lateLimits{-1, 200, 0, 0};
  // In 16-byte chunks this body takes 625000 writes, so it cannot finish before either limit
  // strikes.
  const std::string trickle = Url("/slow?size=10000000&chunk=16&delay=1");
  for (int round = 0; round < 5; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(Service().HTTPRequest(
          trickle, "", 0, kContentText, i % 2 == 0 ? slowLimits : lateLimits));
    }
    for (std::int32_t id : ids) {
      std::string body;
      EXPECT_EQ(Await(id, body), TRequestStatus::kFailed);
      // How much arrived depends on timing, so the body is compared with a pattern of its own
      // length: whatever was kept must be an unbroken start of the answer.
      EXPECT_EQ(body, TestServer::PatternBody(body.size()));
    }
  }
  // An ordinary request after the twenty closed ones shows that the shared transport still works.
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/plain"), "", 0, kContentText), body),
      TRequestStatus::kDone);
  const auto log = FinalLog();
  // Five rounds of four give ids 1 to 20. Each round starts at an odd id (1, 5, 9, 13, 17) and i =
  // 0 takes the slow limits, so odd ids end as too slow and even ids as timed out.
  for (std::int32_t id = 1; id <= 20; ++id) {
    const std::string line = "HTTP request " + std::to_string(id) +
                             (id % 2 == 1 ? " too slow: " : " timed out: ");
    EXPECT_TRUE(std::any_of(
        log.begin(), log.end(),
        [&](const std::string& text) { return text.rfind(line, 0) == 0; }))
        << line << Dump(log);
  }
}

// Only a body over its limit, announced or read, counts as too large: other
// failures and a body of exactly the limit do not.
TEST_F(HttpRequestsTest, ABodyOverItsLimitIsToldApart) {
  // Sends pieces of 1000 at offsets 0, 1000 and 2000 and stops at 3000. Chunked encoding carries
  // no Content-Length, so a limit can only be noticed while the body is read.
  server_.Get("/unannounced",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [](std::size_t offset, httplib::DataSink& sink) {
                      if (offset >= 3000) {
                        sink.done();
                        return true;
                      }
                      const std::string piece = TestServer::PatternBody(1000);
                      return sink.write(piece.data(), piece.size());
                    });
              });
  // The pairs sit on either side of the limit: 2000 of 2000 passes and 2001 fails, for announced
  // and unannounced bodies alike. In the cut case the announced 4000 is within 5000, so its
  // failure must not be called too large.
  const struct {
    std::string path;
    std::int64_t maxBody;
    TRequestStatus status;
    bool tooLarge;
  } cases[] = {
      {"/large?size=2000", 2000, TRequestStatus::kDone, false},
      {"/large?size=2001", 2000, TRequestStatus::kFailed, true},
      {"/unannounced", 3000, TRequestStatus::kDone, false},
      {"/unannounced", 2999, TRequestStatus::kFailed, true},
      {"/cut?size=4000&send=1000", 5000, TRequestStatus::kFailed, false},
      {"/status/404", 1000, TRequestStatus::kFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.maxBody));
    const std::int32_t id =
        Service().StartGet(Url(c.path), TTransferLimits{c.maxBody, 0, 0, 0});
    std::string body;
    TRequestStatus status = TRequestStatus::kFree;
    bool tooLarge = false;
    // Await uses the form of GetRequestResult without the flag, and collecting frees the slot, so
    // this loop polls with the three-argument form from the start.
    ASSERT_TRUE(WaitUntil([&] {
      status = Service().GetRequestResult(id, body, tooLarge);
      return IsFinal(status);
    }));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(tooLarge, c.tooLarge);
  }
}

// A header line now and then moves data, so the receive time-out never ends
// such an answer: the request's deadline or minimum rate, counted from its
// start, ends it while the headers still come.
TEST_F(HttpRequestsTest, LimitsEndATrickleOfHeaderLines) {
  HeaderTrickleServer trickle(100ms);
  const std::string url = "http://" + trickle.hostPort() + "/getversion";
  // A non-empty post text turns the request into a POST, so the same table covers both kinds. No
  // body byte ever arrives, which is why each expected line reports 0 bytes.
  const struct {
    const char* what;
    std::string post;  // empty: GET
    TTransferLimits limits;
    const char* line;
  } cases[] = {
      {"GET, deadline", "", {-1, 400, 0, 0}, " timed out: 0 bytes in "},
      {"GET, minimum rate", "", {-1, 0, 1024, 400}, " too slow: 0 bytes in "},
      {"POST, deadline",
       "report",
       {4096, 400, 0, 0},
       " timed out: 0 bytes in "},
  };
  std::int32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    id = Service().HTTPRequest(url, c.post, 0, kContentText, c.limits);
    std::string body;
    EXPECT_EQ(Await(id, body), TRequestStatus::kFailed);
    EXPECT_EQ(body, "");
  }
  const auto log = FinalLog();
  // The ids run from 1 in the order of the table, so request n belongs to cases[n - 1].
  for (std::int32_t n = 1; n <= id; ++n) {
    const std::string line =
        "HTTP request " + std::to_string(n) + cases[n - 1].line;
    EXPECT_TRUE(std::any_of(
        log.begin(), log.end(),
        [&](const std::string& text) { return text.rfind(line, 0) == 0; }))
        << line << Dump(log);
  }
}

TEST_F(HttpRequestsTest, ParallelLargeBodiesArriveWhole) {
  // Over a MiB: with a Content-Length, pages are readied while the body
  // comes in.
  constexpr std::size_t kSize = (1 << 20) + 3 * 16384 * 7 + 123;
  // The size is 1392763 bytes: 85 full reads of 16384 and 123 bytes more, so the last read is a
  // short one.
  const std::string expected = TestServer::PatternBody(kSize);
  // Without a Content-Length the buffer grows as the bytes come.
  server_.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&](std::size_t offset, httplib::DataSink& sink) {
          // The provider is called again with the offset reached so far. Pieces are 10000 bytes
          // except the last, which is cut to the 2763 that remain so that the offset lands exactly
          // on kSize.
          if (offset == kSize) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(10000, kSize - offset);
          return sink.write(expected.data() + offset, n);
        });
  });
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 6; ++i) {
    // Even turns fetch the announced body and odd turns the chunked one, so both ways of filling
    // the buffer run side by side.
    ids.push_back(Service().HTTPRequest(
        i % 2 == 0 ? Url("/large?size=" + std::to_string(kSize))
                   : Url("/chunked"),
        "", 0, kContentText));
  }
  for (std::int32_t id : ids) {
    std::string body;
    EXPECT_EQ(Await(id, body), TRequestStatus::kDone);
    // A plain bool keeps a mismatch from printing two bodies of more than a MiB each, as EXPECT_EQ
    // would.
    EXPECT_TRUE(body == expected) << "request " << id;
  }
}

TEST_F(HttpRequestsTest, LogLinesShowShortExcerpts) {
  const std::string text(100, 'x');
  std::string numbered;
  // The letters repeat every 26 places, so an excerpt cut at the wrong length or taken from the
  // wrong place does not match. The 60 received characters end in H, the 70 posted ones in R.
  for (int i = 0; i < 100; ++i) numbered += static_cast<char>('A' + i % 26);
  server_.Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(numbered, "text/plain");
  });
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/text"), "", 0, kContentText), body),
      TRequestStatus::kDone);
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/echo"), numbered, 0, kContentText),
            body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, numbered);
  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "Request 1 completed, 100 bytes received: " +
                           numbered.substr(0, 60)))
      << Dump(log);
  EXPECT_TRUE(
      Has(log, "POST 2: " + Url("/echo") + " :: " + numbered.substr(0, 70)))
      << Dump(log);
  EXPECT_TRUE(Has(log, "Request 2 completed, 100 bytes received: " +
                           numbered.substr(0, 60)))
      << Dump(log);
}

// A POST is done as soon as an answer has come, whatever its status: the same 500 that fails a GET
// gives kDone here, with the page as its body.
TEST_F(HttpRequestsTest, PostIgnoresTheAnswersStatus) {
  std::string body;
  EXPECT_EQ(Await(Service().HTTPRequest(Url("/status/500"), "report", 0,
                                        kContentText),
                  body),
            TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::StatusBody(500));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "report");
  EXPECT_EQ(requests[0].Header("User-Agent"), "ZAZUVO3_CLIENT");
  EXPECT_FALSE(requests[0].HasHeader("Pragma"));
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
}

// The query must travel with the path. The second URL has neither scheme nor path and is sent to
// "/"; its 404 page still counts as done because a POST ignores the status.
TEST_F(HttpRequestsTest, PostGoesToThePortAndPathOfItsUrl) {
  std::string body;
  EXPECT_EQ(Await(Service().HTTPRequest(Url("/echo?kind=report&n=1"), "a=b", 0,
                                        kContentForm),
                  body),
            TRequestStatus::kDone);
  EXPECT_EQ(body, "a=b");
  // Without a path the request goes to "/", which this server does not know.
  EXPECT_EQ(
      Await(Service().HTTPRequest(server_.hostPort(), "x", 0, kContentText),
            body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, TestServer::kNotFoundPage);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/echo?kind=report&n=1");
  EXPECT_EQ(requests[1].target, "/");
}

TEST_F(HttpRequestsTest, HeadersFollowTheContentType) {
  // The boundary comes from the body itself: the first line without its two leading dashes, so
  // "--XyZzy42" gives XyZzy42. The second case does not open with such a line and is sent without
  // a Content-Type.
  const std::string multipart =
      "--XyZzy42\r\ncontent-disposition: form-data; name=\"log\"\r\n\r\n"
      "tail\r\n--XyZzy42--\r\n";
  struct Case {
    std::uint8_t contentType;
    std::string body;
    std::string type;  // "" = no Content-Type header
    bool binary;       // Content-Transfer-Encoding: binary
  };
  const std::vector<Case> cases = {
      {kContentMultipart, multipart, "multipart/form-data; boundary=XyZzy42",
       true},
      {kContentMultipart, "no parts here\r\nContent-Disposition: x", "", false},
      {kContentForm, "a=1&b=2", "application/x-www-form-urlencoded", false},
      {kContentOctetStream, std::string("\0\1\2", 3),
       "application/octet-stream", false},
      {kContentText, "text", "text/plain", false},
      {4, "four", "", false},
      {200, "many", "", false},
  };
  // Each request is awaited before the next one starts, so the server's records stand in the order
  // of the cases and can be compared by index.
  for (const Case& c : cases) {
    std::string body;
    ASSERT_EQ(
        Await(Service().HTTPRequest(Url("/echo"), c.body, 0, c.contentType),
              body),
        TRequestStatus::kDone);
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RecordedRequest& r = requests[i];
    SCOPED_TRACE("content type " + std::to_string(cases[i].contentType));
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(cases[i].body.size()));
    EXPECT_EQ(r.HasHeader("Content-Type"), !cases[i].type.empty());
    EXPECT_EQ(r.Header("Content-Type"), cases[i].type);
    EXPECT_EQ(r.HasHeader("Content-Transfer-Encoding"), cases[i].binary);
    // A multipart body is checked through the part the server parsed from it, the other bodies
    // byte for byte.
    if (cases[i].binary) {
      EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
      // The server found the parts with the boundary it was told.
      ASSERT_EQ(r.files.count("log"), 1u);
      EXPECT_EQ(r.files.find("log")->second.content, "tail");
    } else {
      EXPECT_EQ(r.body, cases[i].body);
    }
  }
  // Type 4 and up: the transport adds only what HTTP itself needs.
  std::vector<std::string> names;
  // Index 5 is the case with content type 4. The names are sorted so that the order in which the
  // headers were sent does not matter.
  for (const auto& [name, value] : requests[5].headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Accept", "Connection", "Content-Length",
                                      "Host", "User-Agent"}));
}

// Each POST is awaited before the next, so the connection is idle again and can be taken over. A
// null handle marks an unused cache entry; entry 1 staying null shows that no second one was
// opened.
TEST_F(HttpRequestsTest, RequestsToOneHostShareAConnection) {
  std::string body;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        Await(Service().HTTPRequest(Url("/echo"), "same host", 0, kContentText),
              body),
        TRequestStatus::kDone);
  }
  EXPECT_EQ(server_.ConnectionCount(), 1);
  {
    CritSectGuard guard(State().HTTPLock);
    EXPECT_NE(State().Connections[0].handle, nullptr);
    EXPECT_EQ(State().Connections[0].host, "127.0.0.1");
    EXPECT_EQ(State().Connections[0].port, server_.port());
    EXPECT_TRUE(State().Connections[0].idle);
    EXPECT_EQ(State().Connections[1].handle, nullptr);
  }
  // GETs keep their connection alive as well.
  TestServer other;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        Await(Service().HTTPRequest(other.url("/plain"), "", 0, kContentText),
              body),
        TRequestStatus::kDone);
  }
  EXPECT_EQ(other.ConnectionCount(), 1);
}

// Four held POSTs to four servers occupy the whole cache. A fifth host must be refused while all
// of them are busy, and may take over an entry only once that entry's request has ended.
TEST_F(HttpRequestsTest, FullCacheEvictsOnlyIdleConnections) {
  std::vector<std::unique_ptr<TestServer>> held;
  std::vector<std::int32_t> heldIds;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<TestServer>());
    heldIds.push_back(Service().HTTPRequest(held.back()->url("/hold"), "wait",
                                            0, kContentText));
  }
  // Waits until each server has its request, since only then are all four entries surely taken
  // when the fifth host is tried.
  for (auto& s : held) {
    ASSERT_TRUE(s->WaitForRequests(1, std::chrono::seconds(10)));
  }
  TestServer fifth;
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(fifth.url("/echo"), "five", 0, kContentText),
            body),
      TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  EXPECT_EQ(fifth.ConnectionCount(), 0);

  // The workers took the entries in the order they reached the lock.
  const auto entryOf = [this](int port) {
    CritSectGuard guard(State().HTTPLock);
    for (int i = 0; i < kMaxConnections; ++i) {
      if (State().Connections[i].handle != nullptr &&
          State().Connections[i].port == port) {
        return i;
      }
    }
    return -1;
  };
  std::vector<int> entries;
  for (auto& s : held) entries.push_back(entryOf(s->port()));
  ASSERT_EQ(std::set<int>(entries.begin(), entries.end()).size(), 4u);

  // Ending this one request leaves a single idle entry, so it is known in advance which one the
  // fifth host must take over.
  held[2]->OpenGate();
  EXPECT_EQ(Await(heldIds[2], body), TRequestStatus::kDone);
  EXPECT_EQ(
      Await(Service().HTTPRequest(fifth.url("/echo"), "five", 0, kContentText),
            body),
      TRequestStatus::kDone);
  EXPECT_EQ(body, "five");
  EXPECT_EQ(entryOf(fifth.port()), entries[2]);
  EXPECT_EQ(entryOf(held[2]->port()), -1);
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(entryOf(held[i]->port()), entries[i]);
    CritSectGuard guard(State().HTTPLock);
    EXPECT_FALSE(State().Connections[entries[i]].idle);
  }
  // The other three finish normally, which shows that the eviction did not disturb connections in
  // use.
  for (int i : {0, 1, 3}) {
    held[i]->OpenGate();
    EXPECT_EQ(Await(heldIds[i], body), TRequestStatus::kDone);
  }
  const auto log = FinalLog();
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "Error: out of connection handles!"),
      1);
}

// The 300 goes with this one request; other calls pass 0 there. The gate stays shut, so only that
// timeout can end the POST.
TEST_F(HttpRequestsTest, PostTimeoutAppliesToThatRequest) {
  std::string body;
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/hold"), "slow", 300, kContentText),
            body),
      TRequestStatus::kFailed);
  const auto log = FinalLog();
  EXPECT_TRUE(
      Has(log, "HTTP request send failed: " + Url("/hold") + " eCode: 12002"))
      << Dump(log);
}

// With the session refused, requests still get ids and slots and fail through the usual path,
// without reaching the server. The failure is not remembered: once the forced error is cleared,
// the next request opens a session and succeeds.
TEST_F(HttpRequestsTest, MissingSessionFailsRequestsAndIsRetried) {
  InetFailOpenForTest(12004);
  std::string body;
  const std::int32_t get =
      Service().HTTPRequest(Url("/plain"), "", 0, kContentText);
  EXPECT_EQ(Await(get, body), TRequestStatus::kFailed);
  const std::int32_t post =
      Service().HTTPRequest(Url("/echo"), "x", 0, kContentText);
  EXPECT_EQ(Await(post, body), TRequestStatus::kFailed);
  EXPECT_EQ(server_.RequestCount(), 0u);

  InetFailOpenForTest(0);
  EXPECT_EQ(
      Await(Service().HTTPRequest(Url("/plain"), "", 0, kContentText), body),
      TRequestStatus::kDone);
  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "HTTP: Internal Error 1 - 12004")) << Dump(log);
  // A session that could not be opened is logged as a zero handle, in the same eight-digit form as
  // a good one.
  EXPECT_TRUE(Has(log, "HTTP Init: 00000000")) << Dump(log);
  EXPECT_TRUE(
      Has(log, "HTTP request 1 failed: " + Url("/plain") + " eCode: 6 code: 0"))
      << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP request failed: " + Url("/echo") +
                           " eCode: 6 code: 0 error: "))
      << Dump(log);
}

// The gate is never opened, so neither request can end by itself. The shutdown in FinalLog() has
// to break off both transfers, and each worker must still log its failure and unregister.
TEST_F(HttpRequestsTest, ShutdownEndsRunningWorkers) {
  const std::int32_t get =
      Service().HTTPRequest(Url("/hold"), "", 0, kContentText);
  const std::int32_t post =
      Service().HTTPRequest(Url("/hold"), "report", 0, kContentText);
  // Both requests must be waiting for their answers when the shutdown starts; otherwise it might
  // meet workers that have not sent anything yet.
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(10)));
  const auto log = FinalLog();
  EXPECT_TRUE(Has(log, "HTTP terminating")) << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP Done")) << Dump(log);
  EXPECT_TRUE(Has(log, "HTTP request " + std::to_string(get) + " failed: " +
                           Url("/hold") + " eCode: 12017 code: 42"))
      << Dump(log);
  EXPECT_TRUE(
      Has(log, "HTTP request send failed: " + Url("/hold") + " eCode: 12017"))
      << Dump(log);
  (void)post;
  // The POST was started second, so its worker is HTTP-2. Its failure line carries no id, unlike
  // that of the GET.
  EXPECT_TRUE(Has(log, "Thread HTTP-2 unregistered")) << Dump(log);
}

// The session is opened by the first request and not at start-up, so a run without requests writes
// neither the opening nor the closing lines.
TEST_F(HttpRequestsTest, ShutdownWithoutRequestsLogsNothing) {
  const auto log = FinalLog();
  EXPECT_TRUE(log.empty()) << Dump(log);
}

}  // namespace
}  // namespace vellumtide
