// The program's entry: the run mode chosen from the command line and the
// program's own path, the version request, then the front-end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/update_env.h"
#include "engine/update_settings.h"
#include "net/request_port.h"

namespace vellumtide {

enum class TRunMode {
  kInstall,               // install from installFolder, no window
  kUpdater,               // the version comes from the arguments
  kUpdaterAskingVersion,  // no arguments: ask the version server
};

struct TRunPlan {
  TRunMode mode = TRunMode::kUpdaterAskingVersion;
  std::string installFolder;  // kInstall only
  // kInstall only: the words after the folder, the desktop session that a
  // hand-off through pkexec passes on for the game.
  std::vector<std::string> desktopEnv;
  std::int32_t version = 0;  // kUpdater only: the last short argument
};

// args: the arguments after the program's name; ownPath: the running
// program's full path; stagingFolder: where install mode takes the update
// from when the program runs as "InstallUpdate.exe" without arguments.
// "-INSTALL" counts in any letter case, but only as the first argument.
TRunPlan PlanRun(const std::vector<std::string>& args,
                 const std::string& ownPath, const std::string& stagingFolder);

// The version a "/getversion" answer gives: its first ";" field as a decimal
// number, 0 when that is no number or the answer is empty.
std::int32_t ParseVersionAnswer(const std::string& body);
// What the log keeps of an answer: the whole of a short one, else its first
// kAnswerExcerptLength bytes and its length.
inline constexpr std::size_t kAnswerExcerptLength = 200;
std::string AnswerExcerpt(const std::string& body);

// Starts "GameUpdate.log", reads the address in server.txt and asks it for
// the version within limits, waiting for the answer; gives the version (0
// when the server cannot be reached or answers no number). Nothing when
// something went wrong on the way (server.txt missing, ...): the reason is
// logged and shown as "Update failure: " + message, and no window may open.
std::optional<std::int32_t> AskServerVersion(RequestPort& requests,
                                             const TTransferLimits& limits);

// The version a run updates to: settled when it is above 0, otherwise the
// first argument read as a decimal number (0 without one), so that a version
// of five or more digits still counts as the first argument.
std::int32_t RunVersion(std::int32_t settled,
                        const std::vector<std::string>& args);

// Creates the application and its window for a run with these settings and
// runs until the window closes; returns the program's exit code.
using TFrontEnd = std::function<int(const UpdateSettings& settings)>;

// Runs the mode that args and ownPath choose: install mode into ownPath's
// folder (from env's staging root when the program runs as
// "InstallUpdate.exe" without arguments), or the front-end with settings
// whose targetVersion is settled; env's requests ask for the version.
// Returns the exit code: the front-end's, 0 after install mode, 1 when the
// version request failed. With settings.checkCache, the argument "-verify"
// sets settings.verify and is not seen by the rest.
int RunEntry(const std::vector<std::string>& args, const std::string& ownPath,
             UpdateSettings settings, UpdateEnv& env,
             const TFrontEnd& frontEnd);

}  // namespace vellumtide
