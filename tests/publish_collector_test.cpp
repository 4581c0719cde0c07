// `vellumtide-publish serve --reports-only` as a collector of reports, the
// way a studio whose update host is a bucket runs it: storing each report
// in a folder or through rclone on a remote (here a local one), several
// copies side by side, and `reports --from` reading what they stored.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/loopback_client.h"
#include "support/publish_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "tools/publish/serve/publish_server.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publish::kMaxReportSize;

// Every file below dir (a half-written one included), by path relative to
// dir, with its content.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), dir).string()] = ReadTestFile(e.path());
    }
  }
  return files;
}

// "report-YYYYMMDD-HHMMSS.mmm-<host>-<pid>-<16 hex digits>.txt"
bool IsCollectorName(const std::string& name) {
  constexpr std::string_view kStamp = "99999999-999999.999-";
  if (!name.starts_with("report-") || !name.ends_with(".txt")) return false;
  const std::string rest = name.substr(7, name.size() - 11);
  if (rest.size() < kStamp.size() + 20) return false;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(rest[i]));
    if (kStamp[i] == '9' ? !digit : rest[i] != kStamp[i]) return false;
  }
  const std::string random = rest.substr(rest.size() - 16);
  if (rest[rest.size() - 17] != '-' ||
      random.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  const std::string hostPid =
      rest.substr(kStamp.size(), rest.size() - 17 - kStamp.size());
  const std::size_t dash = hostPid.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == hostPid.size() ||
      hostPid.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
    return false;
  }
  const std::string host = hostPid.substr(0, dash);
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
}

// Sends request on a connection of its own and reads until the server
// closes it (at most 30 s); the status of the answer, -1 without one.
int RawStatus(int port, const std::string& request) {
  UniqueFd fd = ConnectFrom(port, "127.0.0.1");
  const timeval wait{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd.get(), request.data() + sent,
                           request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading: its answer says why
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

std::string ReportRequest(const std::string& headers, const std::string& body) {
  return "POST /updatefailed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         headers + "\r\n" + body;
}

// A chunked body of size bytes in 64 KiB chunks, and its end.
std::string Chunked(std::size_t size) {
  std::string body;
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 65536);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    body += head + std::string(n, 'r') + "\r\n";
    left -= n;
  }
  return body + "0\r\n\r\n";
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v rclone >/dev/null") != 0) {
      GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
    }
    fs::create_directories(site_);
  }

  // A collector storing into the folder dir, or through rclone into the
  // remote folder dir, with extra on its command line.
  std::unique_ptr<PublishServeProcess> Collector(
      bool remote, const fs::path& dir,
      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args =
        remote
            ? std::vector<std::string>{"serve",        "--reports-only",
                                       "--port",       "0",
                                       "--reports-to", ":local:" + dir.string()}
            : std::vector<std::string>{
                  "serve", site_.string(), "--reports-only", "--port",
                  "0",     "--reports",    dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PublishServeProcess>(args);
  }

  TempDir temp_;
  const fs::path site_ = temp_ / "site";
  // No user's rclone configuration is read.
  ScopedEnv config_{"RCLONE_CONFIG", (temp_ / "rclone.conf").string()};
};

// What each collector answers, and what it keeps: a good report whole under
// a name no other copy picks, nothing at all of a report it refuses.
TEST_F(CollectorTest, StoresGoodReportsWholeAndNothingOfOthers) {
  const std::string body = std::string("download error\r\nlog \0\xff line", 24);
  const struct {
    const char* what;
    std::string request;
    int status;
    bool stored;
  } cases[] = {
      {"good report",
       ReportRequest("Content-Length: " + std::to_string(body.size()) + "\r\n",
                     body),
       200, true},
      {"oversized, announced",
       ReportRequest(
           "Content-Length: " + std::to_string(kMaxReportSize + 1) + "\r\n",
           std::string(4096, 'r')),
       413, false},
      {"oversized, chunked",
       ReportRequest("Transfer-Encoding: chunked\r\n",
                     Chunked(kMaxReportSize + 1)),
       413, false},
      {"malformed length", ReportRequest("Content-Length: 12x\r\n", "abc"), 400,
       false},
      {"malformed chunk",
       ReportRequest("Transfer-Encoding: chunked\r\n",
                     "zz\r\nabc\r\n0\r\n\r\n"),
       400, false},
  };
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through rclone" : "into a folder");
    const fs::path dir = temp_ / (remote ? "remote" : "folder");
    auto collector = Collector(remote, dir);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::map<std::string, std::string> before = Files(dir);
      EXPECT_EQ(RawStatus(collector->port(), c.request), c.status);
      std::map<std::string, std::string> after = Files(dir);
      for (const auto& [name, content] : before) after.erase(name);
      if (!c.stored) {
        EXPECT_TRUE(after.empty()) << after.begin()->first;
        continue;
      }
      ASSERT_EQ(after.size(), 1u);
      EXPECT_TRUE(IsCollectorName(after.begin()->first))
          << after.begin()->first;
      EXPECT_EQ(after.begin()->second, body);
    }
    EXPECT_EQ(Files(dir).size(), 1u);
  }
}

// A sender that trickles its report (a byte a second) holds a collector no
// longer than the request's deadline, and leaves nothing behind.
TEST_F(CollectorTest, SlowSendersAreCutOffAndLeaveNothing) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through rclone" : "into a folder");
    const fs::path dir = temp_ / (remote ? "remote" : "folder");
    auto collector = Collector(remote, dir);
    UniqueFd fd = ConnectFrom(collector->port(), "127.0.0.1");
    const std::string head = ReportRequest("Content-Length: 100\r\n", "");
    ASSERT_EQ(send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    bool cut = false;
    for (int i = 0; i < 60 && !cut; ++i) {
      std::this_thread::sleep_for(1s);
      cut = send(fd.get(), "r", 1, MSG_NOSIGNAL) != 1;
      char byte;
      cut = cut || recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(cut) << "a trickle of 60 bytes in 60 s was still taken";
    EXPECT_TRUE(Files(dir).empty());
  }
}

// Copies behind one load balancer store into one remote: every report is
// kept, none over another, and `reports --from` counts them all.
TEST_F(CollectorTest, TwoCollectorsKeepEveryReportOnOneRemote) {
  const fs::path dir = temp_ / "remote";
  auto first = Collector(true, dir);
  auto second = Collector(true, dir);
  constexpr int kEach = 12;
  auto send = [](int port, const std::string& who, std::atomic<int>& ok) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < kEach; ++i) {
      const std::string body = "download error, please try later.\r\n" + who +
                               " " + std::to_string(i) + "\r\n";
      const auto res = client.Post("/updatefailed", body, "text/plain");
      if (res && res->status == 200) ++ok;
    }
  };
  std::atomic<int> ok{0};
  {
    std::jthread a(send, first->port(), "first", std::ref(ok));
    std::jthread b(send, second->port(), "second", std::ref(ok));
  }
  EXPECT_EQ(ok, 2 * kEach);
  const std::map<std::string, std::string> stored = Files(dir);
  ASSERT_EQ(stored.size(), 2u * kEach);
  std::set<std::string> bodies;
  for (const auto& [name, body] : stored) {
    EXPECT_TRUE(IsCollectorName(name)) << name;
    bodies.insert(body);
  }
  EXPECT_EQ(bodies.size(), 2u * kEach) << "a report was stored over another";

  const PublishRun run = RunPublishProgram(
      {"reports", "--from", ":local:" + dir.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["reports"], 2 * kEach);
  EXPECT_EQ(summary["skipped"], 0);
}

// A remote that cannot take the report: the player is answered 503, the
// collector logs why, and no part of the report stays on the remote, also
// when rclone had begun writing it.
TEST_F(CollectorTest, ARemoteThatFailsGetsAn503AndKeepsNothing) {
  WriteTestFile(temp_ / "a-file", "not a folder");
  // rclone that writes the report whole and still fails.
  const fs::path failing = temp_ / "rclone-failing";
  WriteTestFile(failing,
                "#!/bin/sh\n"
                "if [ \"$1\" = copyto ]; then rclone \"$@\"; exit 1; fi\n"
                "exec rclone \"$@\"\n");
  fs::permissions(failing, fs::perms::owner_all);
  const struct {
    const char* what;
    fs::path dir;
    std::vector<std::string> extra;
  } cases[] = {
      {"remote down", temp_ / "a-file/reports", {}},
      {"upload fails after writing",
       temp_ / "remote",
       {"--rclone", failing.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto collector = Collector(true, c.dir, c.extra);
    httplib::Client client("127.0.0.1", collector->port());
    const auto res =
        client.Post("/updatefailed", "reason\r\nlog\r\n", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(collector->Output().find("report not stored: cannot write to "),
              std::string::npos)
        << collector->Output();
    EXPECT_TRUE(Files(temp_ / "remote").empty());
  }
  EXPECT_EQ(ReadTestFile(temp_ / "a-file"), "not a folder");
}

// `reports --from` reads what the collectors can have stored: report files
// up to the largest report, nothing else, and says when there is nothing.
TEST_F(CollectorTest, ReportsFromARemoteSkipsWhatNoCollectorStores) {
  const fs::path dir = temp_ / "remote";
  WriteTestFile(dir / "report-20261218-101500.000-a-1-0123456789abcdef.txt",
                "download error, please try later.\r\n"
                "10:14:59.000  Updating to version 58\r\n");
  WriteTestFile(dir / "report-20261218-101501.000-b-1-0123456789abcdef.txt",
                std::string(kMaxReportSize + 1, 'x'));
  WriteTestFile(dir / "notes.txt", "not a report\r\n");
  const PublishRun run = RunPublishProgram(
      {"reports", "--from", ":local:" + dir.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["reports"], 1);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["first_seen"], "2026-12-18 10:15:00");
  EXPECT_EQ(summary["versions"][0]["version"], "58");

  const PublishRun missing = RunPublishProgram(
      {"reports", "--from", ":local:" + (temp_ / "none").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace vellumtide
