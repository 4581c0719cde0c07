// `vellumtide-publish nginx-config` as a program: the values it puts into
// nginx's syntax, and the printed file in a real nginx, which follows no
// link out of the site.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <set>

#include "support/nginx_server.h"
#include "support/publish_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Only what each value needs gets into the file; everything else is one
// line on standard error and nothing on standard output.
TEST(NginxConfigProgramTest, ValuesOutsideTheirAllowListAreRefused) {
  // The accepted lines include the indentation and the final line break, so a match proves that
  // nothing follows the value on its line. The refusals give only the start of the message or a
  // part of it.
  const struct {
    std::vector<std::string> args;  // after nginx-config
    bool accepted;
    const char* line;  // in the file, or in the refusal
  } cases[] = {
      {{"--site", "/srv/vellumtide"}, true, "    root /srv/vellumtide;\n"},
      {{"--site", "/srv/v-1.2_x+y"}, true, "    root /srv/v-1.2_x+y;\n"},
      {{"--site", "/srv/x", "--server-name", "updates.example.com"},
       true,
       "    server_name updates.example.com;\n"},
      {{"--site", "/srv/x", "--server-name", "*.example.com"},
       true,
       "    server_name *.example.com;\n"},
      {{"--site", "/srv/x", "--listen", "127.0.0.1:8080"},
       true,
       "    listen 127.0.0.1:8080;\n"},
      {{"--site", "/srv/x", "--listen", "[::1]:80"},
       true,
       "    listen [::1]:80;\n"},
      {{"--site", "/srv/x", "--server-name", "x\\"},
       false,
       "--server-name may hold only letters, digits and .*_-"},
      {{"--site", "/srv/x", "--server-name", "a\\;b"},
       false,
       "--server-name may hold only"},
      {{"--site", "/srv/x", "--server-name", "~^(.*)$"},
       false,
       "--server-name may hold only"},
      {{"--site", "/srv/x", "--server-name", "caf\xC3\xA9"},
       false,
       "--server-name may hold only"},
      {{"--site", "/srv/x", "--server-name", ""},
       false,
       "--server-name may hold only"},
      {{"--site", "/srv/x", "--listen", "80 ssl"},
       false,
       "--listen may hold only letters, digits and .:[]*_-"},
      {{"--site", "/srv/x", "--listen", "unix:/tmp/s"},
       false,
       "--listen may hold only"},
      {{"--site", "/srv/x", "--listen", "80\\"},
       false,
       "--listen may hold only"},
      {{"--site", "/srv/x\\"},
       false,
       "the site path may hold only letters, digits and /._+-"},
      {{"--site", "/srv/a b"}, false, "the site path may hold only"},
      {{"--site", "/srv/${x}"}, false, "the site path may hold only"},
      {{"--site", "/srv/x\nroot /"}, false, "the site path may hold only"},
      {{"--collectors", "10.0.0.5:8471,[::1]:8471"},
       true,
       "    server [::1]:8471 max_fails=3 fail_timeout=10s;\n"},
      {{"--collectors", "10.0.0.5:8471;server 10.6.6.6:80"},
       false,
       "a collector's address may hold only letters, digits and .:[]-"},
      {{"--collectors", "10.0.0.5:8471,,10.0.0.6:8471"},
       false,
       "a collector's address may hold only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"nginx-config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The value under test is the last argument in each case, so it is enough to label a failure.
    SCOPED_TRACE(args.back());
    const PublishRun run = RunPublishProgram(args);
    if (c.accepted) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.exitCode, 2);
      // The configuration itself goes to standard output, so a refusal that had already printed
      // some of it would leave a partial file with whoever redirects it.
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
      // This matters most for the site path with a line break in it: the message must not repeat
      // that break as it stands.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    }
  }
}

// Links below the site are not followed by the nginx the printed file
// configures, whether they point out of it or into it; the site itself may
// lie behind a link.
TEST(NginxConfigProgramTest, NginxFollowsNoLinkBelowTheSite) {
  TempDir temp;
  const fs::path real = temp / "real-site";
  WriteTestFile(real / "getversion", "3;");
  WriteTestFile(real / "update/3/filelist", "list\r\n");
  WriteTestFile(real / "update/3/a.pak_", "packed");
  WriteTestFile(real / "reports/report-1.txt", "a player's log");
  WriteTestFile(temp / "secret.txt", "not for the web");
  // The links cover different ways out of a plain lookup: an absolute target, a file beside the
  // site, a file elsewhere in the site, a neighbour in the same folder, and a folder above the
  // site.
  fs::create_symlink("/etc/passwd", real / "update/3/passwd_");
  fs::create_symlink(temp / "secret.txt", real / "update/3/secret_");
  // Resolved from update/3, two levels up is the site itself, so this link stays inside the site
  // but leads into the reports.
  fs::create_symlink("../../reports/report-1.txt", real / "update/3/log_");
  fs::create_symlink("a.pak_", real / "update/3/alias_");
  fs::create_directory_symlink(temp.path(), real / "update/up");
  // The configuration names the site through this link, so links have to be accepted up to the
  // root and refused only below it.
  const fs::path site = temp / "site";
  fs::create_directory_symlink(real, site);

  // The port is picked before nginx starts because it has to be written into the configuration.
  const int port = FreeLoopbackPort();
  const PublishRun run =
      RunPublishProgram({"nginx-config", "--site", site.string(), "--listen",
                         "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  NginxServer nginx(temp / "empty", "", run.out);
  httplib::Client client("127.0.0.1", port);
  // A plain file comes first, to show that the server works and that the refusals below are not
  // those of a server that refuses everything.
  const auto good = client.Get("/update/3/a.pak_");
  ASSERT_TRUE(good) << nginx.errorLog();
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "packed");
  // The last path ends in an ordinary file and has its link in the middle, so checking only the
  // final component would let it through.
  for (const char* path :
       {"/update/3/passwd_", "/update/3/secret_", "/update/3/log_",
        "/update/3/alias_", "/update/up/secret.txt"}) {
    SCOPED_TRACE(path);
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << nginx.errorLog();
    // Either status counts as a refusal. For alias_ the status alone decides, since the three
    // texts searched for below do not occur in its target.
    EXPECT_TRUE(res->status == 403 || res->status == 404) << res->status;
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos);
    EXPECT_EQ(res->body.find("a player's log"), std::string::npos);
  }
}

// The load balancer that the printed file configures spreads the reports
// over the collectors, and a collector that is gone loses none of them;
// nothing but reports is answered.
TEST(NginxConfigProgramTest, CollectorsBehindTheBalancerKeepEveryReport) {
  if (system("command -v rclone >/dev/null") != 0) {
    GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
  }
  TempDir temp;
  // Set before the collectors start, because a child process gets its environment when it is
  // launched.
  ScopedEnv config("RCLONE_CONFIG", (temp / "rclone.conf").string());
  const fs::path store = temp / "store";
  // Port 0 lets the system choose, so both collectors can run from the same arguments; they also
  // share one store.
  const std::vector<std::string> collector = {
      "serve", "--reports-only", "--port",
      "0",     "--reports-to",   ":local:" + store.string()};
  // Held by pointer so that it can be ended halfway through the test, while the second lives to
  // the end.
  auto first = std::make_unique<PublishServeProcess>(collector);
  PublishServeProcess second(collector);
  const int port = FreeLoopbackPort();
  // Printed only once both collectors run, as their addresses are not known earlier.
  const PublishRun run =
      RunPublishProgram({"nginx-config", "--collectors",
                         first->hostPort() + "," + second.hostPort(),
                         "--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  NginxServer nginx(temp / "empty", "", run.out);
  httplib::Client client("127.0.0.1", port);
  // Within the balancer's burst of reports from one address.
  constexpr int kEach = 5;
  // Gives -1 when no answer came, so a broken connection fails the comparison instead of
  // dereferencing an empty result. The number in the body makes each report distinct.
  auto post = [&client](int i) {
    const auto res = client.Post(
        "/updatefailed", "reason\r\nreport " + std::to_string(i) + "\r\n",
        "text/plain");
    return res ? res->status : -1;
  };
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(post(i), 200) << nginx.errorLog();
  // Five answers of 200 could all come from one collector; a success in each log shows that the
  // reports were spread.
  EXPECT_NE(first->Output().find("\"POST /updatefailed\" 200"),
            std::string::npos);
  EXPECT_NE(second.Output().find("\"POST /updatefailed\" 200"),
            std::string::npos);
  // nginx still has this collector's address in its configuration, so the next five reports arrive
  // are balanced over a list with one dead entry and must all reach the second.
  first.reset();
  for (int i = kEach; i < 2 * kEach; ++i) {
    EXPECT_EQ(post(i), 200) << nginx.errorLog();
  }
  // Collects distinct contents, so a report stored twice counts once. Ten different texts, 2 * 5,
  // show that none was lost or overwritten, before or after the first collector ended.
  std::set<std::string> reports;
  for (const auto& e : fs::directory_iterator(store)) {
    reports.insert(ReadTestFile(e.path()));
  }
  EXPECT_EQ(reports.size(), 2u * kEach);
  const auto get = client.Get("/update/1/filelist");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

}  // namespace
}  // namespace vellumtide
