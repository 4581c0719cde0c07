// What the tests of vellumtide-publish as a program share: a temporary
// folder with a small game, a place for the site, and the studio's key as
// keygen makes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vellumtide {

// A game that pack takes: 100 small files below folder/base.
void WriteSmallGame(const std::filesystem::path& folder);

class StudioTest : public ::testing::Test {
 protected:
  // Writes the game and runs keygen.
  StudioTest();

  TempDir temp_;
  const std::filesystem::path game_ = temp_ / "game";
  const std::filesystem::path site_ = temp_ / "site";
  const std::filesystem::path key_ = temp_ / "studio.key";
  std::string publicKey_;  // as keygen printed it
};

}  // namespace vellumtide
