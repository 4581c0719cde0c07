/*
 * Builds the small game on disk, then runs keygen and cuts the public key out of what it printed.
 */
#include "support/studio_fixture.h"

#include "support/publish_program.h"

namespace vellumtide {

void WriteSmallGame(const std::filesystem::path& folder) {
  for (int i = 0; i < 100; ++i) {
    WriteTestFile(folder / ("base/f" + std::to_string(i) + ".dat"),
                  "file " + std::to_string(i));
  }
}

StudioTest::StudioTest() {
  WriteSmallGame(game_);
  const PublishRun key = RunPublishProgram({"keygen", "--out", key_.string()});
  EXPECT_EQ(key.exitCode, 0) << key.err;
  const std::size_t at = key.out.find("Public key: ");
  // The label is 12 characters long; without it publicKey_ stays empty.
  if (at != std::string::npos) publicKey_ = key.out.substr(at + 12, 64);
}

}  // namespace vellumtide
