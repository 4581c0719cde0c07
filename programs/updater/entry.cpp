/*
 * Turns the command line and the program's own path into one run. RunEntry takes out the options
 * that its settings enable, PlanRun picks a mode from the arguments left, and then either the
 * installer runs or a version is settled and handed to the front-end inside the settings. With no
 * arguments left, AskServerVersion supplies that version, and an empty result ends the run before
 * the front-end starts. Options have to go first, because both the mode and the version depend on
 * which arguments remain.
 */
#include "programs/updater/entry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/bandwidth_cap.h"
#include "format/update_format.h"
#include "install/install_mode.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "net/request_handle.h"

namespace vellumtide {

namespace {

// Pause between polls of the version request, so that waiting does not keep a processor busy.
constexpr std::uint32_t kPollMs = 10;
// Longer arguments are not versions (a five-digit version still reaches
// stage 0 as the first argument).
constexpr std::size_t kVersionArgLimit = 5;

std::string UpperCase(std::string text) {
  for (char& c : text) {
    // toupper is undefined for negative values other than EOF, which a plain char above 127 can
    // be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The first line of a text file, without its line break; raises EInOutError.
// Read-only: the game folder need not be writable.
std::string ReadFirstLine(const std::string& name) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (file == nullptr) throw EInOutError(errno);
  std::string line;
  for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get())) {
    // Either character ends the line, so "\r\n" is cut at its '\r'. An empty file gives an empty
    // string.
    if (c == '\r' || c == '\n') return line;
    line += static_cast<char>(c);
  }
  // fgetc returns EOF for a read error as well; without this test a half-read line would pass for
  // the whole one.
  if (std::ferror(file.get()) != 0) throw EInOutError(EIO);
  return line;
}

// Logs and shows the guard's message; the log failing must not hide it.
void ReportUpdateFailure(const std::string& message) {
  const std::string text = "Update failure: " + message;
  TryForceLogMessage(text);
  ErrorMessage(text);
}

}  // namespace

TRunPlan PlanRun(const std::vector<std::string>& args,
                 const std::string& ownPath, const std::string& stagingFolder) {
  TRunPlan plan;
  if (args.empty()) {
    if (UpperCase(ownPath).find(kInstallerNameUpper) != std::string::npos) {
      plan.mode = TRunMode::kInstall;
      plan.installFolder = stagingFolder;
    }
    // Without a match the plan keeps its default mode, which asks the server.
    return plan;
  }
  if (UpperCase(args[0]) == "-INSTALL") {
    plan.mode = TRunMode::kInstall;
    if (args.size() > 1) plan.installFolder = args[1];
    if (args.size() > 2) plan.desktopEnv.assign(args.begin() + 2, args.end());
    return plan;
  }
  plan.mode = TRunMode::kUpdater;
  for (const std::string& arg : args) {
    // Later short arguments overwrite earlier ones: "123 45" leaves 45. "12345" has five
    // characters and is skipped, so the version stays 0 until RunVersion reads it.
    if (arg.size() < kVersionArgLimit) plan.version = StrToIntDef(arg, 0);
  }
  return plan;
}

std::int32_t ParseVersionAnswer(const std::string& body) {
  const StringArr fields = Split(";", body);
  // An empty body splits into no fields at all, so fields[0] may be read only after this test.
  return fields.empty() ? 0 : StrToIntDef(fields[0], 0);
}

std::string AnswerExcerpt(const std::string& body) {
  if (body.size() <= kAnswerExcerptLength) return body;
  // A body of 250 bytes gives its first 200 followed by "... (250 bytes)".
  return body.substr(0, kAnswerExcerptLength) + "... (" +
         std::to_string(body.size()) + " bytes)";
}

std::optional<std::int32_t> AskServerVersion(RequestPort& requests,
                                             const TTransferLimits& limits) {
  UseLogFile(kGameLogName);
  std::int32_t version = 0;
  try {
    // Inside the guard: the log can fail between its start and this line.
    ForceLogMessage("Updater started...");
    const std::string serverAddress = TrimSpaces(ReadFirstLine("server.txt"));
    RequestHandle request =
        StartGet(requests, serverAddress + "/" + kVersionFileName, limits);
    std::string body;
    for (;;) {
      const TRequestStatus status = request.Poll(body);
      // A failed request is not an exception: version stays 0 and the front-end still starts,
      // unlike the empty result below.
      if (status == TRequestStatus::kFailed) break;
      if (status == TRequestStatus::kDone) {
        LogMessage("Response: " + AnswerExcerpt(body), 0);
        version = ParseVersionAnswer(body);
        ForceLogMessage("Server version: " + std::to_string(version));
        break;
      }
      SleepMs(kPollMs);
    }
  } catch (const std::exception& e) {
    ReportUpdateFailure(e.what());
    return std::nullopt;
  }
  return version;
}

std::int32_t RunVersion(std::int32_t settled,
                        const std::vector<std::string>& args) {
  if (settled > 0) return settled;
  return args.empty() ? 0 : StrToIntDef(args[0], 0);
}

int RunEntry(const std::vector<std::string>& args, const std::string& ownPath,
             UpdateSettings settings, UpdateEnv& env,
             const TFrontEnd& frontEnd) {
  std::vector<std::string> rest = args;
  if (settings.checkCache) {
    // Assigned either way: without the argument verify becomes false, whatever the settings held
    // before.
    settings.verify = std::erase_if(rest, [](const std::string& arg) {
                        return UpperCase(arg) == "-VERIFY";
                      }) > 0;
  }
  if (settings.lineRate) {
    std::erase_if(rest, [&settings](const std::string& arg) {
      if (!UpperCase(arg).starts_with(kMaxRateArg)) return false;
      // The number is cut from the argument as typed; upper-casing keeps the length, so the prefix
      // ends at the same place. Text that cannot be parsed sets the cap to 0.
      settings.rateCap =
          ParseMegabytesPerSecond(arg.substr(std::strlen(kMaxRateArg)))
              .value_or(0);
      return true;
    });
  }
  // Planned from rest, so "-verify" alone, once taken out, counts as no arguments and the server
  // is asked.
  const TRunPlan plan = PlanRun(rest, ownPath, env.StagingRoot());
  std::int32_t version = plan.version;
  switch (plan.mode) {
    case TRunMode::kInstall:
      InstallFromFolder(plan.installFolder, InstallTarget::Of(ownPath),
                        plan.desktopEnv, settings.UpdateKey,
                        settings.UpdateRoot);
      return 0;
    case TRunMode::kUpdater:
      break;
    case TRunMode::kUpdaterAskingVersion: {
      const std::optional<std::int32_t> answered =
          AskServerVersion(env.Requests(), settings.limits.versionAnswer);
      if (!answered) return 1;
      version = *answered;
      break;
    }
  }
  // Also given rest: "-verify 12345" leaves "12345", which PlanRun skips as too long and
  // RunVersion then reads as the first argument.
  settings.targetVersion = RunVersion(version, rest);
  return frontEnd(settings);
}

}  // namespace vellumtide
