// `serve` over real loopback HTTP, and the same tree behind a real nginx.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "tools/publish/cli/publish_cli.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/serve/publish_server.h"

namespace vellumtide {

using publish::EPublishError;
using publish::kMaxReportSize;
using publish::PackGame;
using publish::PackOptions;
using publish::PublishServer;
using publish::RunPublishTool;
using publish::ServeOptions;

namespace {

namespace fs = std::filesystem;

// Sends request as given, byte for byte, and returns the whole answer.
std::string RawRequest(int port, const std::string& request) {
  // The request goes out untouched, so dot segments and percent escapes reach the server exactly
  // as the test wrote them. If connecting fails or only part of the request is sent, the answer
  // stays empty and the caller's comparison fails.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the server closes the connection or an error occurs, so a request must carry
    // `Connection: close`; on a kept-alive connection this loop would go on waiting after the
    // answer.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

std::string Get(int port, const std::string& target) {
  return RawRequest(port, "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n");
}

// If there is no CRLF, `find` gives `npos` and the whole text comes back; an empty answer gives an
// empty line.
std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// Every file of the published tree, as URL paths; names with a leading dot
// (the packing record) are the publisher's, never served.
std::vector<std::string> PublishedPaths(const fs::path& site) {
  // `/getversion` lies beside `update`, outside the folder walked below, so it is added by hand.
  std::vector<std::string> paths = {"/getversion"};
  for (const auto& e : fs::recursive_directory_iterator(site / "update")) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
      paths.push_back("/" + fs::relative(e.path(), site).string());
    }
  }
  return paths;
}

// The constructor only packs a small game as version 12 into `site_`. Starting the server is left
// to each test, so that a test can first add files or links to the tree, or run without this
// server at all.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    // Sizes run from 1 byte (i = 0) to 99001 bytes (i = 99), so no file is empty, and i % 4
    // spreads them over the folders d0 to d3.
    for (int i = 0; i < 100; ++i) {
      WriteTestFile(temp_ / "game" / ("d" + std::to_string(i % 4)) /
                        ("f" + std::to_string(i) + ".bin"),
                    std::string(static_cast<std::size_t>(i) * 1000 + 1,
                                static_cast<char>(i)));
    }
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
      // Gives bytes that vary with their position but are the same on every run: i = 0 gives 0, i
      // = 1 gives 187. Lost or shifted data therefore shows up when bodies are compared.
      big[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    WriteTestFile(temp_ / "game/big.pak", big);
    PackOptions o;
    o.game = temp_ / "game";
    o.version = 12;
    o.site = site_;
    PackGame(o);
    // Lies next to the site, not in it: the target that the path and link tests try to reach.
    WriteTestFile(temp_ / "secret.txt", "not for the web");
  }

  void StartServer() {
    ServeOptions o;
    o.site = site_;
    // With port 0 the system picks a free port, so the real one is known only from
    // `server_->port()` after `Start`.
    o.port = 0;
    o.log = [this](const std::string& line) {
      // The server may log from a thread of its own while the test reads, so both sides take
      // `logMutex_`.
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<PublishServer>(o);
    server_->Start();
  }

  // Returns a copy made under the lock, so the caller can index it while the server goes on
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  // `site_` is built from `temp_`, so `temp_` must be declared first.
  TempDir temp_;
  fs::path site_ = temp_ / "site";
  std::mutex logMutex_;
  std::vector<std::string> log_;
  // Last, so that it stops before what its log writes to goes.
  std::unique_ptr<PublishServer> server_;
};

TEST_F(ServeTest, ServesEveryFileByteForByte) {
  StartServer();
  httplib::Client client("127.0.0.1", server_->port());
  for (const std::string& path : PublishedPaths(site_)) {
    SCOPED_TRACE(path);
    const auto res = client.Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // `substr(1)` drops the leading slash; with it the path would be absolute and `/` would
    // discard `site_`.
    EXPECT_EQ(res->body, ReadTestFile(site_ / path.substr(1)));
  }
  EXPECT_EQ(client.Get("/getversion")->body, "12;");
}

TEST_F(ServeTest, MissingAndPrivatePathsAreNotFound) {
  StartServer();
  WriteTestFile(site_ / "reports/old-report.txt", "private");
  WriteTestFile(site_ / "index.html", "not part of the tree");
  // Several of these exist on disk: the two files just written, the folder `/update/12`, and the
  // file list that the doubled slash would reach if slashes were merged. Their 404 comes from the
  // server's path rules, not from a missing file.
  for (const char* path :
       {"/update/12/nothing_", "/update/13/filelist", "/", "/update/12",
        "/update/12/", "/reports/old-report.txt", "/index.html",
        "/update//12/filelist"}) {
    EXPECT_EQ(StatusLine(Get(server_->port(), path)), "HTTP/1.1 404 Not Found")
        << path;
  }
}

TEST_F(ServeTest, PathsThatLeaveTheSiteAreRefused) {
  // A link inside the tree that points out of it.
  fs::create_symlink(temp_ / "secret.txt", site_ / "update/12/leak_");
  // `/update/up/secret.txt` has no dot segments at all, yet resolves to the secret through this
  // link, so checking the text of the path alone would not catch it.
  fs::create_directory_symlink(temp_.path(), site_ / "update/up");
  WriteTestFile(site_ / "update/12/.partial_", "half-written");
  StartServer();
  // `%2e` decodes to a dot, `%2f` to a slash and `%00` to a NUL byte. The first path climbs from
  // `site/update` two levels up, which is just where `secret.txt` lies.
  for (const char* path :
       {"/update/../../secret.txt", "/update/12/../../../secret.txt",
        "/update/%2e%2e/%2e%2e/secret.txt", "/update/%2E%2E/../secret.txt",
        "/update/..%2f..%2fsecret.txt", "/update/12/leak_",
        "/update/up/secret.txt", "/update/12/.partial_",
        "/update/12/%2epartial_", "/update/12/filelist%00.txt"}) {
    const std::string answer = Get(server_->port(), path);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 403 Forbidden") << path;
    // The status alone would not show a body that still carries the file's content.
    EXPECT_EQ(answer.find("not for the web"), std::string::npos) << path;
    EXPECT_EQ(answer.find("half-written"), std::string::npos) << path;
  }
}

TEST_F(ServeTest, StoresEachReportWholeAndBinarySafe) {
  StartServer();
  std::string body = "download error, please try later.\r\n";
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  // The length 4 is needed: without it the string would end at the first NUL and add nothing. NULs
  // in the middle and at the end show that the report is not treated as a C string.
  body += std::string(5000, 'L') + std::string("\0\r\n\0", 4);
  httplib::Client client("127.0.0.1", server_->port());
  for (const char* type : {"text/plain", "application/octet-stream"}) {
    const auto res = client.Post("/updatefailed", body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(site_ / "reports")) {
    reports.push_back(e.path());
  }
  // The two bodies are identical, so this also shows that equal reports are kept as separate
  // files.
  ASSERT_EQ(reports.size(), 2u);
  for (const fs::path& report : reports) EXPECT_EQ(ReadTestFile(report), body);
  // The mask drops the set-id and sticky bits; what remains must be 0700, since reports are
  // private to the owner.
  EXPECT_EQ(fs::status(site_ / "reports").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // Too large: refused, nothing stored.
  const auto res = client.Post(
      "/updatefailed", std::string(kMaxReportSize + 1, 'x'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(std::distance(fs::directory_iterator(site_ / "reports"),
                          fs::directory_iterator()),
            2);
}

TEST_F(ServeTest, ReportsGoToTheFolderGiven) {
  ServeOptions o;
  o.site = site_;
  o.port = 0;
  // Neither `elsewhere` nor `reports` exists yet, so the server has to create both levels.
  o.reports = temp_ / "elsewhere/reports";
  o.log = [](const std::string&) {};
  PublishServer server(o);
  server.Start();
  httplib::Client client("127.0.0.1", server.port());
  ASSERT_EQ(client.Post("/updatefailed", "reason\r\nlog", "text/plain")->status,
            200);
  const fs::directory_iterator it(temp_ / "elsewhere/reports");
  // Stops the test before the end iterator of an empty folder would be dereferenced.
  ASSERT_NE(it, fs::directory_iterator());
  EXPECT_EQ(ReadTestFile(it->path()), "reason\r\nlog");
  EXPECT_FALSE(fs::exists(site_ / "reports"));
}

TEST_F(ServeTest, LogsOneLinePerRequest) {
  StartServer();
  // Each call returns only after its connection has ended, so the requests come one after another
  // and the lines can be checked by index.
  Get(server_->port(), "/getversion");
  Get(server_->port(), "/update/12/none_");
  Get(server_->port(), "/update/%2e%2e/x%0Ay");
  RawRequest(server_->port(),
             "POST /updatefailed HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
             "Connection: close\r\n\r\nabc");
  // Having the answer does not prove that its line is logged yet, so the log is read only after
  // the server has stopped.
  server_->Stop();
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "127.0.0.1 \"GET /getversion\" 200 3");
  EXPECT_EQ(log[1], "127.0.0.1 \"GET /update/12/none_\" 404 0");
  // The request as sent; nothing from it can break the line.
  EXPECT_EQ(log[2], "127.0.0.1 \"GET /update/%2e%2e/x%0Ay\" 403 0");
  // The last number counts the bytes of the answer's body, not of the request: 2 here, although
  // the report had 3.
  EXPECT_EQ(log[3], "127.0.0.1 \"POST /updatefailed\" 200 2");
}

TEST_F(ServeTest, RefusesToStartWithoutASiteOrAPort) {
  ServeOptions o;
  o.site = temp_ / "missing";
  o.port = 0;
  EXPECT_THROW(PublishServer(o).Start(), EPublishError);

  StartServer();
  ServeOptions taken;
  taken.site = site_;
  // The port the first server really got, which it still holds while the second tries to bind it.
  taken.port = server_->port();
  PublishServer second(taken);
  try {
    second.Start();
    ADD_FAILURE() << "bound a port in use";
  } catch (const EPublishError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:"),
              std::string::npos);
  }
}

// Studios put the tree behind nginx: it must give the same bytes.
TEST_F(ServeTest, NginxServesTheSameBytes) {
  StartServer();
  NginxServer nginx(site_);
  httplib::Client ours("127.0.0.1", server_->port());
  httplib::Client theirs("127.0.0.1", nginx.port());
  for (const std::string& path : PublishedPaths(site_)) {
    SCOPED_TRACE(path);
    const auto a = ours.Get(path.c_str());
    const auto b = theirs.Get(path.c_str());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(a->body, b->body);
    // Two equal answers could be wrong in the same way, so one is also compared with the file on
    // disk.
    EXPECT_EQ(b->body, ReadTestFile(site_ / path.substr(1)));
  }
  nginx.Stop();
  EXPECT_NE(nginx.accessLog().find("GET /update/12/filelist"),
            std::string::npos);
}

// The block that `nginx-config` prints is what a studio installs: real nginx
// takes it as printed and serves the site by its rules.
TEST_F(ServeTest, NginxConfigCommandPrintsAWorkingBlock) {
  WriteTestFile(site_ / ".pack-leftover", "temporary");
  // Chosen before the command runs, because the port has to be printed into the block; the client
  // below connects to it.
  const int port = FreeLoopbackPort();
  std::ostringstream out, err;
  ASSERT_EQ(RunPublishTool({"nginx-config", "--site", site_.string(),
                            "--listen", "127.0.0.1:" + std::to_string(port)},
                           out, err, [] {}),
            publish::kExitOk)
      << err.str();
  // Its own server block stays empty; the printed one is the whole file.
  NginxServer nginx(temp_ / "empty", "", out.str());
  httplib::Client client("127.0.0.1", port);
  // The version and the file list change what a client fetches, so they must not be cached; a
  // packed file may be kept for 31536000 s, which is 365 days.
  const struct {
    std::string path;
    int status;
    std::string cacheControl;
  } cases[] = {
      {"/getversion", 200, "no-store"},
      {"/update/12/filelist", 200, "no-store"},
      {"/update/12/big.pak_", 200, "public, max-age=31536000, immutable"},
      {"/update/12/", 404, ""},
      {"/.pack-leftover", 404, ""},
      {"/reports/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res) << nginx.errorLog();
    EXPECT_EQ(res->status, c.status);
    // The refused paths name no file to compare with, so only their status is checked.
    if (c.status == 200) {
      EXPECT_EQ(res->body, ReadTestFile(site_ / c.path.substr(1)));
      EXPECT_EQ(res->get_header_value("Cache-Control"), c.cacheControl);
    }
  }
}

// What would change the block's meaning is refused with one line.
TEST(NginxConfigCommand, RefusesWhatNginxWouldReadAsSyntax) {
  // A semicolon would end the directive and a brace would open a block. Where an argument is at
  // fault it stands last, so `args.back()` names the case.
  const std::vector<std::string> cases[] = {
      {"nginx-config"},
      {"nginx-config", "--site", "/srv/site", "extra"},
      {"nginx-config", "--site", "/srv/site;include /etc/passwd"},
      {"nginx-config", "--site", "/srv/site", "--listen", "80; allow all"},
      {"nginx-config", "--site", "/srv/site", "--server-name", "a{b"},
      {"nginx-config", "--site", "/srv/site", "--reports-port", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    std::ostringstream out, err;
    EXPECT_EQ(RunPublishTool(args, out, err, [] {}), publish::kExitUsage);
    // Nothing may reach the output on refusal, or a studio that redirects it into a file would
    // install part of a block.
    EXPECT_EQ(out.str(), "");
    const std::string line = err.str();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

// The program itself: serves until SIGTERM, then exits 0.
TEST_F(ServeTest, ProgramServesUntilTerminated) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Both strings are built before the fork, so the child only makes system calls until `execl`
  // replaces it.
  const std::string program = VT_BINARY_DIR "/tools/publish/vellumtide-publish";
  const std::string site = site_.string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(program.c_str(), program.c_str(), "serve", site.c_str(), "--port",
          "0", static_cast<char*>(nullptr));
    // Reached only if `execl` fails; `_exit` keeps the child from running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  // While the parent held a write end too, the reads below would never see the end of the stream
  // if the program died early.
  close(out[1]);
  std::string banner;
  // Reading one byte at a time takes nothing past the newline, so the log line stays in the pipe
  // for the second loop.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') banner.push_back(c);
  // The last colon is the one before the port; the banner's URL has another after `http`.
  const std::size_t colon = banner.rfind(':');
  ASSERT_NE(colon, std::string::npos) << banner;
  const int port = std::stoi(banner.substr(colon + 1));
  EXPECT_NE(banner.find("http://127.0.0.1:"), std::string::npos) << banner;

  const std::string answer = Get(port, "/getversion");
  EXPECT_EQ(answer.substr(answer.size() - 3), "12;");
  std::string logLine;
  while (read(out[0], &c, 1) == 1 && c != '\n') logLine.push_back(c);
  EXPECT_EQ(logLine, "127.0.0.1 \"GET /getversion\" 200 3");

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Closed only once the program has ended, so that a late line of output does not hit a broken
  // pipe.
  close(out[0]);
  // A program that did not handle SIGTERM would be killed by it and fail here; the exit code has a
  // meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellumtide
