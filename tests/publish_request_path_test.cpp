// serve's request-path policy, decided before anything is opened.
#include <gtest/gtest.h>

#include <string>

#include "tools/publish/serve/request_path.h"

namespace vellumtide {
namespace {

using publish::CheckRequestPath;
using publish::CheckServedFile;
using publish::PathCheck;

TEST(RequestPathTest, OnlyGetversionAndTheUpdateAndRootFoldersAreServed) {
  const struct {
    std::string path;
    PathCheck check;
  } cases[] = {
      {"/getversion", PathCheck::kServe},
      {"/update/12/filelist", PathCheck::kServe},
      {"/update/12/data/big.pak_", PathCheck::kServe},
      {"/update/12/a b_", PathCheck::kServe},
      {"/update/x", PathCheck::kServe},
      {"/root/2", PathCheck::kServe},
      // Not part of the tree, or an empty part: nothing to find.
      {"/", PathCheck::kNotFound},
      {"", PathCheck::kNotFound},
      {"getversion", PathCheck::kNotFound},
      {"/getversion/", PathCheck::kNotFound},
      {"/getversion2", PathCheck::kNotFound},
      {"/update", PathCheck::kNotFound},
      {"/update/", PathCheck::kNotFound},
      {"/update/12/", PathCheck::kNotFound},
      {"/update//12/filelist", PathCheck::kNotFound},
      {"/reports/report-1.txt", PathCheck::kNotFound},
      {"/index.html", PathCheck::kNotFound},
      {"/UPDATE/12/filelist", PathCheck::kNotFound},
      {"/root", PathCheck::kNotFound},
      {"/root/", PathCheck::kNotFound},
      {"/root/.2", PathCheck::kForbidden},
      // A part beginning with "." anywhere, or a NUL: refused.
      {"/update/../reports/x", PathCheck::kForbidden},
      {"/update/12/../../secret", PathCheck::kForbidden},
      {"/..", PathCheck::kForbidden},
      {"/.git/config", PathCheck::kForbidden},
      {"/update/12/.partial_", PathCheck::kForbidden},
      {"/update/.vellumtide-publish-x/1/filelist", PathCheck::kForbidden},
      {"/reports/../.hidden", PathCheck::kForbidden},
      {std::string("/update/12/filelist\0.txt", 25), PathCheck::kForbidden},
      {std::string("/getversion\0", 12), PathCheck::kForbidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequestPath(c.path), c.check) << c.path;
  }
}

// Where the file a path resolved to (links followed) lies decides as well.
TEST(RequestPathTest, OnlyFilesResolvedInsideTheSiteAndOutsideTheReports) {
  const struct {
    const char* reports;
    const char* resolved;
    PathCheck check;
  } cases[] = {
      {"/srv/site/reports", "/srv/site/update/3/a.pak_", PathCheck::kServe},
      {"/srv/site/reports", "/srv/site/getversion", PathCheck::kServe},
      {"/srv/site/reports", "/srv/site/update/3/reports_", PathCheck::kServe},
      {"/srv/site/reports", "/srv/site/reportsx/a", PathCheck::kServe},
      {"/var/reports", "/srv/site/reports/report-1.txt", PathCheck::kServe},
      // The reports folder and what is in it.
      {"/srv/site/reports", "/srv/site/reports/report-1.txt",
       PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site/reports", PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site/reports/old/r.txt",
       PathCheck::kForbidden},
      {"/var/reports", "/var/reports/report-1.txt", PathCheck::kForbidden},
      // Out of the site, or the site itself.
      {"/srv/site/reports", "/etc/passwd", PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site", PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site2/update/3/a.pak_",
       PathCheck::kForbidden},
      {"/srv/site/reports", "/srv", PathCheck::kForbidden},
      {"/srv/site/reports", "", PathCheck::kForbidden},
      // A part below the site that begins with ".".
      {"/srv/site/reports", "/srv/site/.git/config", PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site/update/.vellumtide-publish-1/3/a",
       PathCheck::kForbidden},
      {"/srv/site/reports", "/srv/site/update/3/.filelist.sig.7.part",
       PathCheck::kForbidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckServedFile("/srv/site", c.reports, c.resolved), c.check)
        << c.reports << " " << c.resolved;
  }
  // A site below a folder whose name begins with "." is served all the same.
  EXPECT_EQ(CheckServedFile("/home/s/.sites/v", "/home/s/.sites/v/reports",
                            "/home/s/.sites/v/update/1/filelist"),
            PathCheck::kServe);
}

}  // namespace
}  // namespace vellumtide
