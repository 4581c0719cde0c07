// The reports summary over real report files as serve stores them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/temp_dir.h"
#include "tools/publish/cli/publish_cli.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using publish::RunPublishTool;

enum class Kind { kFile, kFifo, kLink };

struct ReportFile {
  std::string name;
  std::string body;
  Kind kind = Kind::kFile;
};

// Three players' failures as the updater posts them: reason, CR LF, log tail.
const std::vector<ReportFile> kNight = {
    {"report-20261214-230101.000-11-1.txt",
     "download error, please try later.\r\nVellumtide updater 1.0\r\n"
     "23:00:59.010  Updating to version 7\r\n"
     "23:01:00.500  Can't create dir for C:/g/cfg/a.txt_del\r\n"
     "23:01:00.600  Can't create dir for C:/g/cfg/a.txt_del\r\n"
     "23:01:01.000  [2] slot 1 failed\r\n"},
    {"report-20261215-010203.000-11-2.txt",
     "download error, please try later.\r\n"
     "01:01:00.000  Updating to version 7\r\n"
     "01:02:03.250  Can't create dir for C:/h/cfg/a.txt_del\r\n"
     "01:02:03.300  [2] slot 1 failed\r\n"},
    {"report-20261215-080000.000-11-3.txt",
     "server error, please try later.\r\n"
     "07:59:59.999  Updating to version 8\r\n"
     "08:00:00.000  File list has 12 entries\r\n"},
    // Not serve's name pattern: its time comes from the file itself.
    {"report-copied.txt", "internal error (see log for details)"},
};

struct Case {
  const char* title;
  std::vector<ReportFile> files;
  std::vector<std::string> args;  // after "reports DIR"
  std::vector<std::string> expected;
  std::vector<std::string> absent;
};

class ReportsSummaryTest : public testing::TestWithParam<Case> {};

TEST_P(ReportsSummaryTest, SumsUpTheFolder) {
  const Case& c = GetParam();
  TempDir dir;
  for (const ReportFile& f : c.files) {
    const fs::path path = dir / f.name;
    if (f.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (f.kind == Kind::kLink) {
      fs::create_symlink(f.body, path);
    } else {
      WriteTestFile(path, f.body);
    }
  }
  const timespec noon[2] = {{1797422400, 0}, {1797422400, 0}};
  if (fs::exists(dir / "report-copied.txt")) {
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "report-copied.txt").c_str(), noon, 0),
              0);
  }
  std::vector<std::string> args = {"reports", dir.str()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::ostringstream out, err;
  ASSERT_EQ(RunPublishTool(args, out, err, [] {}), publish::kExitOk)
      << err.str();
  for (const std::string& text : c.expected) {
    EXPECT_NE(out.str().find(text), std::string::npos)
        << "missing: " << text << "\nin:\n"
        << out.str();
  }
  for (const std::string& text : c.absent) {
    EXPECT_EQ(out.str().find(text), std::string::npos)
        << "unexpected: " << text << "\nin:\n"
        << out.str();
  }
}

std::string Huge() {
  std::string body = "download error, please try later.\r\n";
  while (body.size() < (3u << 20)) body += "12:00:00.000  padding line\r\n";
  return body + "12:00:01.000  line past the first MiB\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReportsSummaryTest,
    testing::Values(
        Case{"Text",
             kNight,
             {},
             {"4 reports, first 2026-12-14 23:01:01, last 2026-12-16 "
              "12:00:00 (UTC)\n",
              "By reason:\n  2  download error, please try later.\n",
              "  1  server error, please try later.\n",
              "  1  internal error (see log for details)\n",
              "By version:\n  2  7\n", "  1  8\n", "  1  unknown\n",
              "  2026-12-14  1\n  2026-12-15  2\n  2026-12-16  1\n",
              // Two players' lines differ only by time and folder.
              "  2  [2] slot 1 failed\n",
              "  1  Can't create dir for C:/g/cfg/a.txt_del\n"},
             {"23:01:00.500", "skipped", "expired signature"}},
        Case{"Json",
             kNight,
             {"--json"},
             {"\"reports\": 4, \"skipped\": 0, \"first_seen\": \"2026-12-14 "
              "23:01:01\", \"last_seen\": \"2026-12-16 12:00:00\"",
              "{\"reason\": \"download error, please try later.\", "
              "\"reports\": 2}",
              "{\"version\": \"unknown\", \"reports\": 1}",
              "{\"day\": \"2026-12-15\", \"reports\": 2}",
              "{\"line\": \"[2] slot 1 failed\", \"reports\": 2}"},
             {"By reason", "expired_signatures"}},
        Case{
            "HostileFilesAreBoundedOrSkipped",
            {{"report-20261215-000000.000-1-1.txt",
              "say \"hi\" \\ \x01\xff\r\n12:00:00.000  Updating to version "
              "9\"}\r\n"},
             {"report-20261215-000001.000-1-2.txt", Huge()},
             {"report-20261215-000002.000-1-3.txt", "", Kind::kFifo},
             {"report-20261215-000003.000-1-4.txt", "/etc/passwd", Kind::kLink},
             {"notes.md", "not a report"}},
            {"--json"},
            {"\"reports\": 2, \"skipped\": 2",
             "{\"reason\": \"say \\\"hi\\\" \\\\ ??\", \"reports\": 1}",
             "{\"version\": \"9\\\"}\", \"reports\": 1}",
             "{\"line\": \"padding line\", \"reports\": 1}"},
            {"root:", "past the first MiB", "not a report"}},
        Case{"Empty", {}, {}, {"0 reports (UTC)\n"}, {"By reason"}},
        // Counted on a line of their own, only when there are any.
        Case{"ExpiredSignatures",
             {{"report-20261215-080000.000-11-1.txt",
               "update refused: the signature expired at "
               "2026-12-14T00:00:00Z\r\n"},
              {"report-20261215-080001.000-11-2.txt",
               "update refused: the signature expired at "
               "2026-12-15T00:00:00Z\r\nlog\r\n"},
              {"report-20261215-080002.000-11-3.txt",
               "update refused: the signature does not match the signature "
               "file\r\n"},
              {"report-20261215-080003.000-11-4.txt",
               "download error, please try later.\r\n"
               "12:00:00.000  the signature expired at 2026-12-14T00:00:00Z"}},
             {},
             {"4 reports, first 2026-12-15 08:00:00, last 2026-12-15 08:00:03 "
              "(UTC)\n2 refused for an expired signature: renew it with "
              "\"vellumtide-publish resign\"\n\nBy reason:\n"},
             {}},
        Case{"ExpiredSignaturesJson",
             {{"report-20261215-080000.000-11-1.txt",
               "update refused: the signature expired at "
               "2026-12-14T00:00:00Z\r\n"}},
             {"--json"},
             {"\"reports\": 1, \"skipped\": 0, \"expired_signatures\": 1, "},
             {}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.title; });

TEST(ReportsCommandTest, ReadsTheSiteReportsFolderAndRefusesAMissingOne) {
  TempDir site;
  WriteTestFile(site / "reports/report-20261215-080000.000-1-1.txt",
                "server error, please try later.\r\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunPublishTool({"reports", "--site", site.str()}, out, err, [] {}),
            publish::kExitOk);
  EXPECT_NE(out.str().find("1 reports, first 2026-12-15 08:00:00"),
            std::string::npos)
      << out.str();

  std::ostringstream out2, err2;
  EXPECT_EQ(RunPublishTool({"reports", (site / "missing").string()}, out2, err2,
                           [] {}),
            publish::kExitFailed);
  EXPECT_NE(err2.str().find("cannot read the reports folder"),
            std::string::npos)
      << err2.str();
}

}  // namespace
}  // namespace vellumtide
