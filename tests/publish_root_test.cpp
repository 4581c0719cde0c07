// The studio's key ceremony through vellumtide-publish: offline root keys,
// root 1 signed by a threshold of them and published, then rotations of the
// release key and of root keys; a root that does not hold is refused and
// nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/publish_program.h"
#include "support/temp_dir.h"
#include "tools/publish/sign/signing_key.h"
#include "trust/root_chain.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

class RootCeremonyTest : public ::testing::Test {
 protected:
  RootCeremonyTest() {
    for (int i = 0; i < 7; ++i) {
      const fs::path file = temp_ / ("key" + std::to_string(i));
      const Ed25519KeyPair key = GenerateEd25519KeyPair();
      publish::WriteSigningKey(file, key);
      files_.push_back(file);
      publics_.push_back(PublicKeyText(key.publicKey()));
    }
  }

  // Keys first..last joined by commas.
  std::string Keys(int first, int last) const {
    std::string text;
    for (int i = first; i <= last; ++i) {
      text += (text.empty() ? "" : ",") + publics_[i];
    }
    return text;
  }

  // Writes root version with threshold k of root keys rootFirst..rootLast
  // trusting release key `release`, signed by the keys `signers`, and
  // publishes it; the result of root-publish.
  PublishRun Ceremony(int version, int k, int rootFirst, int rootLast,
                      int release, const std::vector<int>& signers) {
    const std::string file =
        (temp_ / ("root" + std::to_string(version))).string();
    const PublishRun init = RunPublishProgram(
        {"root-init", "--out", file, "--version", std::to_string(version),
         "--threshold", std::to_string(k), "--root-keys",
         Keys(rootFirst, rootLast), "--release-keys", publics_[release]});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    for (int s : signers) {
      const PublishRun sign =
          RunPublishProgram({"root-sign", file, "--key", files_[s].string()});
      EXPECT_EQ(sign.exitCode, 0) << sign.err;
    }
    return RunPublishProgram({"root-publish", site_.string(), file});
  }

  TempDir temp_;
  const fs::path site_ = temp_ / "site";
  std::vector<fs::path> files_;
  std::vector<std::string> publics_;
};

TEST_F(RootCeremonyTest, PublishesAChainThatWalksAndRefusesWhatDoesNotHold) {
  // Root 1: 2 of keys 0..2, release key 5.
  PublishRun run = Ceremony(1, 2, 0, 2, 5, {0, 1});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Published root 1 as "), std::string::npos) << run.out;
  // Release key swapped to 6.
  run = Ceremony(2, 2, 0, 2, 6, {1, 2});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Root keys rotated to 2..4, signed by only one old key: refused.
  run = Ceremony(3, 2, 2, 4, 6, {2, 3, 4});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("signed by 1 of 2 keys of root 2 needed"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(site_ / "root/3"));
  // With a second old key it holds.
  run = Ceremony(3, 2, 2, 4, 6, {0, 2, 3});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A root whose version skips is refused.
  run = Ceremony(5, 2, 2, 4, 6, {2, 3});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("root 4 is refused: it states version 5"),
            std::string::npos)
      << run.err;

  // What a client that knows root 1 finds at the end of the site's chain.
  RootChain chain(ReadTestFile(site_ / "root/1"));
  for (int n = 2; fs::exists(site_ / ("root/" + std::to_string(n))); ++n) {
    ASSERT_EQ(chain.Offer(ReadTestFile(site_ / ("root/" + std::to_string(n)))),
              "");
  }
  EXPECT_EQ(chain.newest().version, 3);
  EXPECT_EQ(PublicKeyText(chain.newest().releaseKeys.at(0)), publics_[6]);
}

TEST_F(RootCeremonyTest, RefusesAFirstRootThatDoesNotHoldItself) {
  const PublishRun run = Ceremony(1, 2, 0, 2, 5, {0});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("not signed by a threshold of its own keys"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(site_ / "root"));
  const PublishRun bad = RunPublishProgram(
      {"root-init", "--out", (temp_ / "bad").string(), "--threshold", "4",
       "--root-keys", Keys(0, 2), "--release-keys", publics_[5]});
  EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
}  // namespace vellumtide
