// `serve` against clients that try to hold it: slow and silent connections
// over real loopback sockets, special files in the site, a flood of reports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/unique_fd.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/serve/publish_server.h"

namespace vellumtide {

using publish::EPublishError;
using publish::PublishServer;
using publish::ServeOptions;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once the server has closed fd (end of stream or reset), within wait.
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  return WaitUntil(
      [fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
      },
      wait);
}

// The whole answer to a GET sent from address from.
std::string GetFrom(int port, const char* from, const std::string& target) {
  UniqueFd fd = ConnectFrom(port, from);
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: x\r\n"
                              "Connection: close\r\n\r\n";
  send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.substr(0, answer.find("\r\n"));
}

class ServeGuardTest : public ::testing::Test {
 protected:
  ServeGuardTest() {
    WriteTestFile(site_ / "getversion", "3;");
    WriteTestFile(site_ / "update/3/filelist", "list\r\n");
    options_.site = site_;
    options_.port = 0;
    options_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
  }

  void Start() {
    server_ = std::make_unique<PublishServer>(options_);
    server_->Start();
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  TempDir temp_;
  fs::path site_ = temp_ / "site";
  ServeOptions options_;
  std::mutex logMutex_;
  std::string log_;
  std::unique_ptr<PublishServer> server_;
};

// Headers or a body that trickle in, a byte or a line at a time well within
// the idle time, are cut off at the request's deadline, and the connection
// with them: read on, each further line would be a request of its own.
TEST_F(ServeGuardTest, TricklingRequestsEndAtTheDeadline) {
  options_.requestDeadline = 1s;
  options_.idleTimeout = 30s;
  Start();
  const struct {
    const char* what;
    std::string head;
    std::string drip;
  } cases[] = {
      {"headers", "GET /getversion HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"body", "POST /updatefailed HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = ConnectFrom(server_->port(), "127.0.0.1");
    send(fd.get(), c.head.data(), c.head.size(), MSG_NOSIGNAL);
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      while (!stop &&
             send(fd.get(), c.drip.data(), c.drip.size(), MSG_NOSIGNAL) > 0) {
        std::this_thread::sleep_for(100ms);
      }
    });
    EXPECT_TRUE(ClosedByServer(fd.get(), 10s));
    stop = true;
    dripper.join();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(site_ / "reports"),
                          fs::directory_iterator()),
            0);
}

// One address gets its share of connections and no more; others are still
// answered while it holds them.
TEST_F(ServeGuardTest, ConnectionsPerAddressAreCapped) {
  options_.connectionsPerAddress = 3;
  options_.idleTimeout = 30s;
  Start();
  std::vector<UniqueFd> held;
  // The server takes a slot when a worker picks a connection up: an answer
  // on each kept-alive connection shows it has, before any probe could
  // take one of their slots.
  const std::string request = "GET /getversion HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectFrom(server_->port(), "127.0.0.1"));
    send(held.back().get(), request.data(), request.size(), MSG_NOSIGNAL);
    char c;
    ASSERT_EQ(recv(held.back().get(), &c, 1, 0), 1);
  }
  ASSERT_TRUE(WaitUntil([&] {
    UniqueFd probe = ConnectFrom(server_->port(), "127.0.0.1");
    return ClosedByServer(probe.get(), 200ms);
  }));
  EXPECT_NE(Log().find("127.0.0.1 refused: 3 connections open"),
            std::string::npos)
      << Log();
  EXPECT_EQ(GetFrom(server_->port(), "127.0.0.2", "/getversion"),
            "HTTP/1.1 200 OK");
  // Once one is let go, the address may connect again.
  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] {
    return GetFrom(server_->port(), "127.0.0.1", "/getversion") ==
           "HTTP/1.1 200 OK";
  }));
}

// Many clients from many addresses, some silent and some trickling headers,
// do not keep a normal GET from being answered.
TEST_F(ServeGuardTest, HoldingClientsDoNotStopAGet) {
  options_.idleTimeout = 30s;
  options_.requestDeadline = 30s;
  Start();
  std::vector<UniqueFd> holders;
  for (int i = 0; i < 40; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 20);
    holders.push_back(ConnectFrom(server_->port(), from.c_str()));
    if (i % 2 == 0) {
      const std::string head = "GET /getversion HTTP/1.1\r\nX-A: 1\r\n";
      send(holders.back().get(), head.data(), head.size(), MSG_NOSIGNAL);
    }
  }
  EXPECT_EQ(GetFrom(server_->port(), "127.0.0.2", "/getversion"),
            "HTTP/1.1 200 OK");
}

// A FIFO, a socket or a folder in the site is never opened for reading: each
// is 404, also many at once.
TEST_F(ServeGuardTest, OnlyRegularFilesAreServed) {
  ASSERT_EQ(mkfifo((site_ / "update/3/pipe_").c_str(), 0600), 0);
  fs::create_directories(site_ / "update/3/folder_");
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> notFound{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      const char* target = i % 2 ? "/update/3/pipe_" : "/update/3/folder_";
      if (GetFrom(server_->port(), "127.0.0.3", target) ==
          "HTTP/1.1 404 Not Found")
        ++notFound;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(notFound, 12);
  EXPECT_EQ(GetFrom(server_->port(), "127.0.0.3", "/update/3/filelist"),
            "HTTP/1.1 200 OK");
}

// Reports stop being stored at the cap, with 507 and a line in the log; each
// takes whole blocks, and the reports already there count after a restart.
TEST_F(ServeGuardTest, StoredReportsAreCappedInTotal) {
  fs::create_directories(site_ / "reports");
  struct statvfs volume {};
  ASSERT_EQ(statvfs((site_ / "reports").c_str(), &volume), 0);
  const std::uint64_t block = volume.f_frsize;
  options_.reportsLimit = 2 * block + block / 2;
  Start();
  httplib::Client client("127.0.0.1", server_->port());
  const std::string report(1000, 'r');
  for (int status : {200, 200, 507}) {
    const auto res = client.Post("/updatefailed", report, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
  }
  EXPECT_NE(Log().find("report refused: the reports in "), std::string::npos);
  EXPECT_NE(Log().find("take " + std::to_string(2 * block) + " of " +
                       std::to_string(options_.reportsLimit) + " bytes"),
            std::string::npos)
      << Log();
  server_.reset();

  options_.reportsLimit = 3 * block + block / 2;
  Start();
  httplib::Client again("127.0.0.1", server_->port());
  EXPECT_EQ(again.Post("/updatefailed", report, "text/plain")->status, 200);
  EXPECT_EQ(again.Post("/updatefailed", report, "text/plain")->status, 507);
  EXPECT_EQ(std::distance(fs::directory_iterator(site_ / "reports"),
                          fs::directory_iterator()),
            3);
}

// Readers far below the minimum rate hold every worker only until the
// grace is over; then a normal client is answered again.
TEST_F(ServeGuardTest, SlowReadersFreeTheWorkersAtTheMinimumRate) {
  WriteTestFile(site_ / "update/3/big_",
                std::string(std::size_t{8} << 20, 'b'));
  options_.workers = 4;
  options_.idleTimeout = 30s;
  options_.responseGrace = 1s;
  options_.minSendRate = 1 << 20;
  Start();
  std::vector<UniqueFd> readers;
  for (int i = 0; i < options_.workers; ++i) {
    const std::string from = "127.0.3." + std::to_string(i + 1);
    readers.push_back(ConnectFrom(server_->port(), from.c_str(), 4096));
    const std::string get = "GET /update/3/big_ HTTP/1.1\r\nHost: x\r\n\r\n";
    send(readers.back().get(), get.data(), get.size(), MSG_NOSIGNAL);
  }
  // They never read: once the socket buffers are full, every worker waits
  // on one of them, until the rate cuts it off and is free for this one.
  std::atomic<bool> answered{false};
  std::thread client([&] {
    answered = GetFrom(server_->port(), "127.0.0.2", "/getversion") ==
               "HTTP/1.1 200 OK";
  });
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, 15s));
  client.join();
  // Which of them the server takes first is its own affair.
  const std::string log = Log();
  bool cut = false;
  for (int i = 0; i < options_.workers; ++i) {
    cut = cut || log.find("127.0.3." + std::to_string(i + 1) +
                          " cut off: it read the answer slower than "
                          "1048576 bytes a second") != std::string::npos;
  }
  EXPECT_TRUE(cut) << log;
}

TEST_F(ServeGuardTest, ReportsFolderInsideTheSiteIsRefused) {
  for (const fs::path& reports :
       {site_ / "update/reports", site_, site_ / "update/3/../x"}) {
    SCOPED_TRACE(reports);
    options_.reports = reports;
    PublishServer server(options_);
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const EPublishError& e) {
      EXPECT_NE(std::string(e.what()).find("lies inside the site"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(site_ / "update/reports"));
  EXPECT_FALSE(fs::exists(site_ / "update/x"));
  options_.reports = site_ / "reports";
  PublishServer standard(options_);
  EXPECT_NO_THROW(standard.Start());
}

TEST_F(ServeGuardTest, ReportsOnlyServesNoFiles) {
  options_.reportsOnly = true;
  Start();
  httplib::Client client("127.0.0.1", server_->port());
  EXPECT_EQ(client.Get("/getversion")->status, 404);
  EXPECT_EQ(client.Get("/update/3/filelist")->status, 404);
  EXPECT_EQ(client.Post("/updatefailed", "r\r\nlog", "text/plain")->status,
            200);
}

// A collector that stores elsewhere holds at most its cap of reports in the
// store at once; one more is answered 503 at once, and a store that refuses
// gets its report answered 503 too.
TEST_F(ServeGuardTest, ACollectorStoresAtMostItsCapAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  options_.reportsOnly = true;
  options_.reportsInFlight = 2;
  options_.storeReport = [&](const std::string&, const std::string& body) {
    if (body == "refused") throw publish::EPublishError("remote down");
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Start();
  auto post = [this](const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    const auto res = client.Post("/updatefailed", body, "text/plain");
    return res ? res->status : -1;
  };
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::thread a([&] { first = post("a"); });
  std::thread b([&] { second = post("b"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return entered == 2; }));
  }
  EXPECT_EQ(post("c"), 503);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second, 200);
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(post("refused"), 503);
  EXPECT_NE(Log().find("report refused: 2 reports are being stored already"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("report not stored: remote down"), std::string::npos);
}

}  // namespace
}  // namespace vellumtide
