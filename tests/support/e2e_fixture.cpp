/*
 * Decides whether an end-to-end test can run here, prepares its folders, and checks how an updater
 * process ends. SetUp takes the port from the compiled-in host and enters the private network
 * before it makes any folder, so a skipped test leaves none of them behind.
 */
#include "support/e2e_fixture.h"

#include <sys/wait.h>

#include "engine/update_settings.h"
#include "support/log_text.h"
#include "support/own_network.h"
#include "support/update_cycle.h"

namespace vellumtide {

namespace fs = std::filesystem;

bool ExitedWith(const std::optional<int>& status, int code) {
  // An empty status, or a process killed by a signal, gives false for every code.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

void ExpectFailedThenClosed(ChildProcess& updater, const std::string& failed,
                            std::chrono::milliseconds timeout) {
  const auto at = updater.WaitForOutput(failed, 0, timeout);
  // A fatal assertion returns from this function only; the calling test goes on unless it checks
  // for the failure itself.
  ASSERT_TRUE(at) << updater.Output();
  EXPECT_TRUE(updater.WaitForOutput(kRetryButton, *at));
  updater.CloseInput();
  EXPECT_TRUE(ExitedWith(updater.Wait(), 0)) << updater.Output();
}

void EndToEndTest::SetUp() {
  // The engine library of this build holds the host it was built with.
  const std::string loopback = "127.0.0.1:";
  // rfind with position 0 is a prefix test: a host with the loopback address further in does not
  // match.
  if (BuiltUpdateSettings().UpdateHost.rfind(loopback, 0) != 0) {
    GTEST_SKIP() << "built for the update host "
                 << BuiltUpdateSettings().UpdateHost
                 << ", which these tests cannot serve";
  }
  updatePort_ =
      std::stoi(BuiltUpdateSettings().UpdateHost.substr(loopback.size()));
  const std::string why = EnterOwnNetwork(BuiltUpdateSettings().UpdateHost);
  if (!why.empty()) GTEST_SKIP() << why;
  fs::create_directories(temp_);
  fs::create_directories(site_);
  fs::create_directories(game_);
}

std::vector<std::string> EndToEndTest::UpdatingLog() const {
  return LogTexts(game_ / "updating.log");
}

std::vector<std::string> EndToEndTest::GameUpdateLog() const {
  return LogTexts(game_ / "GameUpdate.log");
}

}  // namespace vellumtide
