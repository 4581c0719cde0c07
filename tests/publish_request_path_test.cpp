// serve's request-path policy, decided before anything is opened.
#include <gtest/gtest.h>

#include <string>

#include "tools/publish/request_path.h"

namespace vellumtide {
namespace {

using publish::CheckRequestPath;
using publish::PathCheck;

TEST(RequestPathTest, OnlyGetversionAndTheUpdateFolderAreServed) {
  const struct {
    std::string path;
    PathCheck check;
  } cases[] = {
      {"/getversion", PathCheck::kServe},
      {"/update/12/filelist", PathCheck::kServe},
      {"/update/12/data/big.pak_", PathCheck::kServe},
      {"/update/12/a b_", PathCheck::kServe},
      {"/update/x", PathCheck::kServe},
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

}  // namespace
}  // namespace vellumtide
