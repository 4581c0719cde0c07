// `vellumtide-publish serve` as a program against clients that read slowly,
// flood it with reports, ask for ranges or follow links out of the tree.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More than the socket buffers on both ends take in: a reader that does not
// keep up holds the worker.
constexpr std::size_t kBigFile = std::size_t{16} << 20;

std::size_t Count(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class ServeProgramTest : public ::testing::Test {
 protected:
  ServeProgramTest() {
    WriteTestFile(site_ / "getversion", "3;");
    WriteTestFile(site_ / "update/3/filelist", "list\r\n");
    std::string big(kBigFile, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
      big[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    WriteTestFile(site_ / "update/3/big.pak_", big);
  }

  TempDir temp_;
  const fs::path site_ = temp_ / "site";
};

struct SlowRead {
  std::size_t received = 0;
  bool closed = false;
  Clock::duration held{};
};

// A GET of target from address from that takes 256 KiB at a time every 2 s
// (128 KiB/s, each time enough for the server to write again, so that no
// write waits out the idle time), until the server closes or 60 s pass.
SlowRead ReadSlowly(int port, const char* from, const std::string& target) {
  UniqueFd fd = ConnectFrom(port, from, 4096);
  const timeval wait{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  SlowRead read;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  const Clock::time_point start = Clock::now();
  while (!read.closed && Clock::now() - start < 60s) {
    for (std::size_t chunk = 0; chunk < (256u << 10);) {
      char buffer[65536];
      const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        read.closed = n == 0 || errno == ECONNRESET;
        break;
      }
      chunk += static_cast<std::size_t>(n);
      read.received += static_cast<std::size_t>(n);
    }
    if (!read.closed) std::this_thread::sleep_for(2s);
  }
  read.held = Clock::now() - start;
  return read;
}

// Readers below the minimum rate are cut off once the grace of 10 s is over
// (later by what the socket buffers took at once), each with a line in the
// log; a reader at full speed meanwhile gets the whole file.
TEST_F(ServeProgramTest, SlowReadersAreCutOff) {
  PublishServeProcess serve(site_, temp_ / "reports", 0);
  std::vector<SlowRead> reads(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    readers.emplace_back([&, i] {
      const std::string from = "127.0.2." + std::to_string(i + 1);
      reads[i] = ReadSlowly(serve.port(), from.c_str(), "/update/3/big.pak_");
    });
  }
  httplib::Client client("127.0.0.1", serve.port());
  const auto whole = client.Get("/update/3/big.pak_");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), kBigFile);
  for (std::thread& t : readers) t.join();
  for (const SlowRead& r : reads) {
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.received, kBigFile / 2);
    EXPECT_GE(r.held, 9s);
    EXPECT_LT(r.held, 35s);
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = serve.Output();
        std::size_t lines = 0;
        for (std::size_t at = 0;
             (at = log.find(" cut off: it read the answer slower than 262144 "
                            "bytes a second\n",
                            at)) != std::string::npos;
             ++at) {
          ++lines;
        }
        return lines == reads.size();
      },
      5s))
      << serve.Output();
}

// The reports are capped by number, and by the blocks they take, so that
// empty reports fill the cap too; what the folder held before counts.
TEST_F(ServeProgramTest, ReportsAreCappedByNumberAndBlocks) {
  const fs::path reports = temp_ / "reports";
  {
    PublishServeProcess serve(site_, reports, 0, {"--reports-files", "3"});
    httplib::Client client("127.0.0.1", serve.port());
    for (int status : {200, 200, 200, 507, 507}) {
      const auto res = client.Post("/updatefailed", "", "text/plain");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status);
    }
    EXPECT_EQ(Count(reports), 3u);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return serve.Output().find(
                     "report refused: the reports in " + reports.string() +
                     " are 3 files, the most kept\n") != std::string::npos;
        },
        5s))
        << serve.Output();
  }
  struct statvfs volume {};
  ASSERT_EQ(statvfs(reports.c_str(), &volume), 0);
  const std::uint64_t fits = (std::uint64_t{1} << 20) / volume.f_frsize;
  PublishServeProcess serve(
      site_, reports, 0, {"--reports-files", "100000", "--reports-limit", "1"});
  httplib::Client client("127.0.0.1", serve.port());
  std::uint64_t stored = 3;
  for (; stored < fits + 5; ++stored) {
    const auto res = client.Post("/updatefailed", "r", "text/plain");
    ASSERT_TRUE(res);
    if (res->status != 200) {
      EXPECT_EQ(res->status, 507);
      break;
    }
  }
  EXPECT_EQ(stored, fits);
  EXPECT_EQ(Count(reports), fits);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return serve.Output().find("take 1048576 of 1048576 bytes\n") !=
               std::string::npos;
      },
      5s))
      << serve.Output();
}

// A Range header is ignored: the whole file with 200, no Content-Range.
TEST_F(ServeProgramTest, RangeIsIgnored) {
  PublishServeProcess serve(site_, temp_ / "reports", 0);
  httplib::Client client("127.0.0.1", serve.port());
  const std::string whole = ReadTestFile(site_ / "update/3/big.pak_");
  for (const char* range : {"bytes=0-9", "bytes=5-", "bytes=-10",
                            "bytes=0-1,5-6", "bytes=99999999-"}) {
    SCOPED_TRACE(range);
    const auto res = client.Get("/update/3/big.pak_", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Range"));
    EXPECT_EQ(res->get_header_value("Content-Length"),
              std::to_string(whole.size()));
    EXPECT_TRUE(res->body == whole);
  }
}

// A link is followed only while it stays inside the site and out of the
// reports folder, wherever that is.
TEST_F(ServeProgramTest, LinksOutOfTheSiteOrIntoTheReportsAreForbidden) {
  WriteTestFile(site_ / "reports/report-1.txt", "a player's log");
  WriteTestFile(temp_ / "elsewhere/report-2.txt", "another player's log");
  WriteTestFile(site_ / ".hidden/x", "hidden");
  WriteTestFile(temp_ / "secret.txt", "not for the web");
  const fs::path v3 = site_ / "update/3";
  fs::create_symlink("../../reports/report-1.txt", v3 / "report_");
  fs::create_directory_symlink("../../reports", v3 / "reports");
  fs::create_symlink(temp_ / "elsewhere/report-2.txt", v3 / "report2_");
  fs::create_directory_symlink(temp_ / "elsewhere", v3 / "elsewhere");
  fs::create_symlink(temp_ / "secret.txt", v3 / "secret_");
  fs::create_symlink("../../.hidden/x", v3 / "hidden_");
  fs::create_symlink("big.pak_", v3 / "alias_");
  const struct {
    const char* reports;
    const char* path;
    int status;
  } cases[] = {
      {"", "/update/3/report_", 403},
      {"", "/update/3/reports/report-1.txt", 403},
      {"", "/update/3/secret_", 403},
      {"", "/update/3/hidden_", 403},
      {"", "/update/3/alias_", 200},
      {"elsewhere", "/update/3/report2_", 403},
      {"elsewhere", "/update/3/elsewhere/report-2.txt", 403},
  };
  for (const char* reports : {"", "elsewhere"}) {
    SCOPED_TRACE(reports);
    PublishServeProcess serve(
        site_, *reports ? temp_ / reports : site_ / "reports", 0);
    httplib::Client client("127.0.0.1", serve.port());
    for (const auto& c : cases) {
      if (std::string(c.reports) != reports) continue;
      SCOPED_TRACE(c.path);
      const auto res = client.Get(c.path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(res->body, "");
      }
    }
  }
}

}  // namespace
}  // namespace vellumtide
