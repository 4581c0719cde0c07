// The fixture of the end-to-end tests: a test folder with the site, the
// reports, the player's game and TEMP folders, and the update host's port.
// The built updater has its update host compiled in, so that port is the
// one the tests serve on, and it must be free.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vellumtide {

// What the terminal front-end shows.
inline constexpr char kUpdateButton[] = "[ Update ]";
inline constexpr char kRetryButton[] = "[ Retry ]";
inline constexpr char kComplete[] =
    "Download complete! Press \"Update\" to update game files.";

// True when a process's wait status says it exited with code.
bool ExitedWith(const std::optional<int>& status, int code);

class EndToEndTest : public ::testing::Test {
 protected:
  // Skips unless the updater was built for a loopback update host; fails
  // when something already listens there. Makes the site, game and TEMP
  // folders.
  void SetUp() override;

  // The texts of the updater's and the installer's logs in the game folder.
  std::vector<std::string> UpdatingLog() const;
  std::vector<std::string> GameUpdateLog() const;

  TempDir dir_;
  std::filesystem::path site_ = dir_ / "site";
  std::filesystem::path reports_ = dir_ / "reports";
  std::filesystem::path game_ = dir_ / "game";
  std::filesystem::path temp_ = dir_ / "temp";
  std::filesystem::path staging_ = temp_ / "VellumtideUpdate";
  int updatePort_ = 0;
};

}  // namespace vellumtide
