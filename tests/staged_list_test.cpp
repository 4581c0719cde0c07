// What the updater leaves in the staging folder for the installer: the list
// and the signature file (and the roots taken), byte for byte, and none of
// them left from before when there is none now.
#include "engine/staged_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format/update_format.h"
#include "lib/exceptions.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

TEST(StageUpdateList, WritesTheListAndSignatureAsReceived) {
  TempDir staging;
  const std::string list("a;0123456789AB;12;0\r\n\0\xff", 24);
  const std::string signature = "vellumtide-signature 1\nkey 00\n";
  StageUpdateList(staging.str(), list, signature);
  EXPECT_EQ(ReadTestFile(staging / kStagedListName), list);
  EXPECT_EQ(ReadTestFile(staging / kStagedSignatureName), signature);

  EXPECT_FALSE(fs::exists(staging / kRootChainName));
  StageUpdateList(staging.str(), list, signature, "vellumtide-root 1\n");
  EXPECT_EQ(ReadTestFile(staging / kRootChainName), "vellumtide-root 1\n");

  // A later version without a signature leaves none from before.
  StageUpdateList(staging.str(), "b;0123456789AB;12;0\r\n", "");
  EXPECT_EQ(ReadTestFile(staging / kStagedListName), "b;0123456789AB;12;0\r\n");
  EXPECT_FALSE(fs::exists(staging / kStagedSignatureName));
  EXPECT_FALSE(fs::exists(staging / kRootChainName));
}

TEST(StageUpdateList, AFolderThatCannotTakeTheListRaises) {
  TempDir dir;
  EXPECT_THROW(StageUpdateList((dir / "missing").string(), "list", ""),
               EInOutError);
}

}  // namespace
}  // namespace vellumtide
