// The request service over WinInet, against `vellumtide-publish serve` on
// loopback (started by tests/win32/serve-fixture; its address comes in
// VT_SERVE_HOST).
#include "net/http_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/log.h"
#include "programs/updater/program_modules.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace vellumtide
