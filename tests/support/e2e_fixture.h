// The fixture of the end-to-end tests: a test folder with the site, the
// reports, the player's game and TEMP folders, and the update host's port.
// The built updater has its update host compiled in, so that port is the
// one the tests serve on: each test serves it in a network namespace of its
// own, where nothing else holds it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/label_texts.h"
#include "support/temp_dir.h"

namespace vellumtide {

// What the terminal front-end shows beside the label.
inline constexpr char kUpdateButton[] = "[ Update ]";
inline constexpr char kRetryButton[] = "[ Retry ]";

// True when a process's wait status says it exited with code.
bool ExitedWith(const std::optional<int>& status, int code);

// The end of a run that fails in the terminal: the label failed appears
// within timeout and the Retry button after it; closing the input then ends
// the updater with exit code 0. Fatal when failed never appears.
void ExpectFailedThenClosed(
    ChildProcess& updater, const std::string& failed,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

class EndToEndTest : public ::testing::Test {
 protected:
  // Skips unless the updater was built for a loopback update host and the
  // test can have a network namespace of its own (it then runs in it).
  // Makes the site, game and TEMP folders.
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
