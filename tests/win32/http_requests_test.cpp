// The request service over WinInet, against `vellumtide-publish serve` on
// loopback (started by tests/win32/serve-fixture; its address comes in
// VT_SERVE_HOST), and against a server of the test's own that drips a body.
#include "net/http_requests.h"

// Before windows.h, which gtest.h brings in.
#include <winsock2.h>
// The rest.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "net/http_state.h"
#include "programs/updater/program_modules.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/win32/loopback_listener.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// A loopback server that answers its first connection with a trickle that
// a wait for the whole would sit on for minutes: after a Content-Length of
// 1000, one body byte every 500 ms; or, without a body, one header line
// every 500 ms.
class DripServer {
 public:
  enum class Drip { kBody, kHeaderLines };

  explicit DripServer(Drip drip) : drip_(drip) {
    if (listener_.port() != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~DripServer() {
    stopped_ = true;
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  int port() const { return listener_.port(); }

 private:
  void Serve() {
    const SOCKET client = accept(listener_.socket(), nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char request[4096];
    recv(client, request, sizeof request, 0);
    const std::string head =
        drip_ == Drip::kBody ? "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                             : "HTTP/1.1 200 OK\r\n";
    send(client, head.data(), static_cast<int>(head.size()), 0);
    for (int i = 0; i < 1000 && !stopped_; ++i) {
      for (int slice = 0; slice < 10 && !stopped_; ++slice) Sleep(50);
      const std::string piece =
          drip_ == Drip::kBody
              ? "x"
              : "X-Drip-" + std::to_string(i) + ": still coming\r\n";
      if (send(client, piece.data(), static_cast<int>(piece.size()), 0) !=
          static_cast<int>(piece.size())) {
        break;
      }
    }
    closesocket(client);
  }

  const Drip drip_;
  LoopbackListener listener_{4};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A loopback server that holds every connection in its headers: a status
// line, then a header line every 100 ms until it stops, which closes them
// all. One thread serves every connection, so the test's threads stay few.
class HeaderHoldServer {
 public:
  HeaderHoldServer() {
    if (listener_.port() != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~HeaderHoldServer() { Stop(); }
  HeaderHoldServer(const HeaderHoldServer&) = delete;
  HeaderHoldServer& operator=(const HeaderHoldServer&) = delete;

  int port() const { return listener_.port(); }
  void Stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Serve() {
    std::vector<SOCKET> clients;
    for (int line = 0; !stopped_; ++line) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_.socket(), &ready);
      timeval wait{0, 100000};
      if (select(0, &ready, nullptr, nullptr, &wait) > 0) {
        const SOCKET client = accept(listener_.socket(), nullptr, nullptr);
        const std::string status = "HTTP/1.1 200 OK\r\n";
        if (client != INVALID_SOCKET) {
          send(client, status.data(), static_cast<int>(status.size()), 0);
          clients.push_back(client);
        }
      }
      const std::string piece =
          "X-Hold-" + std::to_string(line) + ": still coming\r\n";
      for (const SOCKET client : clients) {
        send(client, piece.data(), static_cast<int>(piece.size()), 0);
      }
    }
    for (const SOCKET client : clients) closesocket(client);
  }

  LoopbackListener listener_{SOMAXCONN};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// The threads of this process now; -1 when the system cannot tell.
int ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

class WinInetTest : public ::testing::Test {
 protected:
  WinInetTest() {
    const char* host = std::getenv("VT_SERVE_HOST");
    host_ = host != nullptr ? host : "";
    UseLogFile((logs_ / "test.log").string());
  }

  void SetUp() override {
    ASSERT_FALSE(host_.empty()) << "VT_SERVE_HOST is not set";
  }

  // Polls until the request has ended; its final status, or kFree when it
  // has not ended in time.
  TRequestStatus WaitFor(std::int32_t id, std::string& body) {
    TRequestStatus status = TRequestStatus::kFree;
    WaitUntil([&] {
      status = Service().GetRequestResult(id, body);
      return IsFinal(status);
    });
    return IsFinal(status) ? status : TRequestStatus::kFree;
  }

  RequestService& Service() { return modules_.requests(); }

  std::vector<std::string> Log() const { return LogTexts(logs_ / "test.log"); }
  bool Logged(const std::string& text) const {
    for (const std::string& line : Log()) {
      if (line == text) return true;
    }
    return false;
  }

  std::string host_;
  TempDir logs_;
  ProgramModules modules_;
};

TEST_F(WinInetTest, GetDeliversTheBody) {
  const std::string url = "http://" + host_ + "/update/57/plain.txt";
  const std::int32_t id = Service().HTTPRequest(url, "", 0, kContentText);
  EXPECT_EQ(id, 1);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kDone);
  EXPECT_EQ(body, "Hello from the update host");
  EXPECT_TRUE(Logged("GET 1: " + url));
  EXPECT_TRUE(Logged(
      "Request 1 completed, 26 bytes received: Hello from the update host"));
  bool init = false;
  for (const std::string& line : Log()) {
    init = init || (line.rfind("HTTP Init: ", 0) == 0 && line.size() == 19);
  }
  EXPECT_TRUE(init);
}

TEST_F(WinInetTest, UrlWithoutSchemeGetsIt) {
  const std::int32_t id = Service().HTTPRequest(host_ + "/update/57/plain.txt",
                                                "", 0, kContentText);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kDone);
  EXPECT_EQ(body, "Hello from the update host");
}

TEST_F(WinInetTest, LargeBodyWholeWithItsProgress) {
  const std::int32_t id = Service().HTTPRequest(
      "http://" + host_ + "/update/57/large.bin", "", 0, kContentText);
  WaitUntil([&] { return Service().GetRequestProgress(id) == 300000; });
  EXPECT_EQ(Service().GetRequestProgress(id), 300000);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kDone);
  EXPECT_EQ(body.size(), 300000u);
  EXPECT_EQ(Service().GetRequestProgress(id), -1);
}

TEST_F(WinInetTest, NotFoundFailsWithTheErrorPage) {
  const std::int32_t id = Service().HTTPRequest(
      "http://" + host_ + "/update/57/none", "", 0, kContentText);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kFailed);
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
}

TEST_F(WinInetTest, UnreachableHostLogsWinInetsNumbers) {
  // Port 1 on loopback: nothing listens there.
  const std::string url = "http://127.0.0.1:1/update/57/filelist";
  const std::int32_t id = Service().HTTPRequest(url, "", 0, kContentText);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  EXPECT_TRUE(
      Logged("HTTP request 1 failed: " + url + " eCode: 12029 code: 0"));
}

TEST_F(WinInetTest, PostsAreDeliveredOverOneConnection) {
  const std::string url = "http://" + host_ + "/updatefailed";
  std::string body;
  EXPECT_EQ(WaitFor(Service().HTTPRequest(url, "first report\r\nlog", 0,
                                          kContentText),
                    body),
            TRequestStatus::kDone);
  EXPECT_EQ(
      WaitFor(Service().HTTPRequest(url, "second report", 0, kContentText),
              body),
      TRequestStatus::kDone);
  // The body's line break splits the log line.
  EXPECT_TRUE(Logged("POST 1: " + url + " :: first report"));
  // The fixture's reports folder beside the address file, seen from Wine.
  const char* hostFile = std::getenv("VT_SERVE_HOST_FILE");
  ASSERT_NE(hostFile, nullptr);
  const fs::path reports =
      fs::path("Z:" + std::string(hostFile)).parent_path() / "reports";
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(reports)) {
    contents.push_back(ReadTestFile(entry.path()));
  }
  EXPECT_NE(std::find(contents.begin(), contents.end(), "first report\r\nlog"),
            contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "second report"),
            contents.end());
}

// Each request to a server that holds its headers ends at its deadline and
// leaves its wait for them behind on a thread of its own, which only the
// server can end. However many requests are abandoned so, the threads left
// behind stay bounded (requests past the bound fail at their deadline
// without a call), and once the server lets go requests go through again.
TEST_F(WinInetTest, HeaderWaitsLeftBehindAreBounded) {
  HeaderHoldServer hold;
  ASSERT_NE(hold.port(), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(hold.port()) + "/getversion";
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  // Three full request tables: 60 abandoned waits.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kMaxRequests; ++i) {
      ids.push_back(Service().StartGet(url, TTransferLimits{4096, 200, 0, 0}));
    }
    for (const std::int32_t id : ids) {
      std::string body;
      EXPECT_EQ(WaitFor(id, body), TRequestStatus::kFailed) << id;
    }
  }
  // The request workers end soon after their requests; what stays is the
  // waits left behind (24 at most) and a few threads of WinInet's own.
  constexpr int kOwnThreads = 6;
  int left = 0;
  EXPECT_TRUE(WaitUntil([&] {
    left = ThreadCount() - before;
    return left <= 24 + kOwnThreads;
  })) << left
      << " threads more than before";
  RecordProperty("threads_left", left);

  hold.Stop();
  const std::int32_t id = Service().StartGet(
      "http://" + host_ + "/update/57/plain.txt", TTransferLimits{4096, 10000});
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kDone);
  EXPECT_EQ(body, "Hello from the update host");
}

struct DripCase {
  const char* name;
  DripServer::Drip drip;
  bool post;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const DripCase& drip, std::ostream* out) { *out << drip.name; }

class DripTest : public WinInetTest,
                 public ::testing::WithParamInterface<DripCase> {};

// A trickle ends at the request's deadline, whether it drips the body or
// the response's header lines. WinInet's body read takes what has arrived,
// so the closed handle is seen between bytes; its wait for headers runs on
// a thread of its own that the request does not wait for past the deadline
// (under Wine a close ends neither wait).
TEST_P(DripTest, ATrickleEndsAtItsDeadline) {
  DripServer drip(GetParam().drip);
  ASSERT_NE(drip.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(drip.port()) +
                          (GetParam().post ? "/updatefailed" : "/getversion");
  const TTransferLimits limits{4096, 2000, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t id =
      GetParam().post ? Service().StartPost(url, "report", kContentText, limits)
                      : Service().StartGet(url, limits);
  std::string body;
  EXPECT_EQ(WaitFor(id, body), TRequestStatus::kFailed);
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("held_ms", static_cast<int>(held.count()));
  // Held for ever is the fault; the trickle itself lasts 500 s.
  EXPECT_LT(held.count(), 30000);
  EXPECT_LT(body.size(), 10u);
  EXPECT_EQ(body, std::string(body.size(), 'x'));
  bool timedOut = false;
  for (const std::string& line : Log()) {
    timedOut = timedOut || line.rfind("HTTP request 1 timed out: ", 0) == 0;
  }
  EXPECT_TRUE(timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, DripTest,
    ::testing::Values(
        DripCase{"BodyOfAGet", DripServer::Drip::kBody, false},
        DripCase{"HeaderLinesOfAGet", DripServer::Drip::kHeaderLines, false},
        DripCase{"HeaderLinesOfAPost", DripServer::Drip::kHeaderLines, true}),
    [](const ::testing::TestParamInfo<DripCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vellumtide
