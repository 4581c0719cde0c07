// The updater's walk of the update host's chain of roots (RootWalk) against
// scripted answers: where each walk ends, what it asked for, and the one
// reason it gives when it refuses. The chain's own rules are
// trust_root_test's; these rows are about fetching, bounds and the roots
// kept beside the game.
#include "engine/root_walk.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "support/fake_requests.h"
#include "support/temp_dir.h"
#include "support/test_roots.h"
#include "trust/ed25519.h"

namespace vellumtide {
namespace {

const std::string kHost = "http://updates.test";
const std::int64_t kNow = std::time(nullptr);
std::string RootUrl(int n) { return kHost + "/root/" + std::to_string(n); }

struct WalkRow {
  const char* name;
  // What the host serves from root/2 on, and what is kept beside the game
  // ("" for nothing).
  std::vector<FakeAnswer> served;
  std::string kept;
  // Where the walk ends: "" or how its refusal begins; the newest root;
  // how many roots it asked the host for.
  std::string refusal;
  std::int32_t newest;
  std::size_t asked;
  // Whether the newest root trusts release key B.
  bool trustsB;
};

void PrintTo(const WalkRow& row, std::ostream* out) { *out << row.name; }

FakeAnswer Served(std::string body) {
  return FakeAnswer{TRequestStatus::kDone, std::move(body)};
}

std::vector<WalkRow> Rows() {
  const TestRootKeys& k = TheTestRootKeys();
  FakeAnswer tooLarge{TRequestStatus::kFailed, "", 0, true};
  return {
      {"NoNextRoot", {}, "", "", 1, 1, false},
      {"TwoRotations",
       {Served(TestRoot(2, k.releaseB)), Served(TestRoot(3, k.releaseA))},
       "",
       "",
       3,
       3,
       false},
      {"RotationToB", {Served(TestRoot(2, k.releaseB))}, "", "", 2, 2, true},
      {"TooFewSignatures",
       {Served(TestRoot(2, k.releaseB, 1))},
       "",
       "root 2 is refused: signed by 1 of 2 keys of root 1 needed",
       1,
       1,
       false},
      {"SkippedVersion",
       {Served(TestRoot(3, k.releaseB))},
       "",
       "root 2 is refused: it states version 3",
       1,
       1,
       false},
      {"TooLarge",
       {tooLarge},
       "",
       "root 2 is larger than 16384 bytes",
       1,
       1,
       false},
      {"ExpiredNewest",
       {Served(TestRoot(2, k.releaseB, 2, kNow - 60))},
       "",
       "root 2 expired at ",
       2,
       2,
       true},
      {"KeptRootsStartTheWalk", {}, TestRoot(2, k.releaseB), "", 2, 1, true},
      {"KeptRootsDamaged",
       {Served(TestRoot(2, k.releaseB))},
       TestRoot(2, k.releaseB, 1),
       "the kept roots ",
       1,
       0,
       false},
  };
}

class RootWalkTest : public ::testing::TestWithParam<WalkRow> {};

TEST_P(RootWalkTest, EndsWhereTheChainHolds) {
  const WalkRow& row = GetParam();
  TempDir game;
  if (!row.kept.empty()) WriteTestFile(game / kRootChainName, row.kept);
  FakeRequests requests;
  for (std::size_t i = 0; i < row.served.size(); ++i) {
    requests.Serve(RootUrl(static_cast<int>(i) + 2), row.served[i]);
  }
  RootWalk walk(TestRoot(1, TheTestRootKeys().releaseA), requests);
  walk.Start(kHost, game.str(), TTransferLimits{});
  int polls = 0;
  while (!walk.Walked()) ASSERT_LT(++polls, 100);

  const std::string refusal = walk.Refusal(kNow);
  EXPECT_EQ(refusal.substr(0, row.refusal.size()), row.refusal) << refusal;
  EXPECT_EQ(refusal.empty(), row.refusal.empty()) << refusal;
  ASSERT_NE(walk.chain(), nullptr);
  EXPECT_EQ(walk.chain()->newest().version, row.newest);
  EXPECT_EQ(requests.asked().size(), row.asked);
  // One root at a time, the last asked for the one after the newest.
  for (std::size_t i = 0; i < requests.asked().size(); ++i) {
    EXPECT_EQ(requests.asked()[i],
              RootUrl(row.newest + 1 - static_cast<int>(row.asked - 1 - i)));
  }
  EXPECT_EQ(walk.TrustsReleaseKey(
                PublicKeyText(TheTestRootKeys().releaseB.publicKey())),
            row.trustsB);
  EXPECT_EQ(requests.LiveRequests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Chains, RootWalkTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

TEST(RootWalk, TheRootsTakenAreWhatTheInstallerWalksAgain) {
  const TestRootKeys& k = TheTestRootKeys();
  TempDir game;
  FakeRequests requests;
  const std::string root2 = TestRoot(2, k.releaseB);
  const std::string root3 = TestRoot(3, k.releaseA);
  requests.Serve(RootUrl(2), root2);
  requests.Serve(RootUrl(3), root3);
  RootWalk walk(TestRoot(1, k.releaseA), requests);
  walk.Start(kHost, game.str(), TTransferLimits{});
  while (!walk.Walked()) {
  }
  EXPECT_EQ(walk.TakenRoots(), root2 + root3);
  // A key the newest root names sets the record's floor, another not.
  ASSERT_TRUE(walk.KeyTrusted());
  EXPECT_TRUE(walk.KeyTrusted()(PublicKeyText(k.releaseA.publicKey())));
  EXPECT_FALSE(walk.KeyTrusted()(PublicKeyText(k.releaseB.publicKey())));
}

TEST(RootWalk, WithoutARootNothingIsAskedOrRefused) {
  TempDir game;
  FakeRequests requests;
  RootWalk walk("", requests);
  walk.Start(kHost, game.str(), TTransferLimits{});
  EXPECT_TRUE(walk.Walked());
  EXPECT_EQ(walk.Refusal(kNow), "");
  EXPECT_EQ(walk.chain(), nullptr);
  EXPECT_FALSE(walk.KeyTrusted());
  EXPECT_EQ(walk.TakenRoots(), "");
  EXPECT_TRUE(requests.asked().empty());
}

}  // namespace
}  // namespace vellumtide
