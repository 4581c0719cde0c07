#include "tools/publish/cli/publish_commands.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>

#include "format/update_format.h"
#include "lib/str_helpers.h"
#include "tools/publish/common/pack_progress.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/push/push_site.h"
#include "tools/publish/reports/report_summary.h"
#include "tools/publish/serve/nginx_config.h"
#include "tools/publish/serve/publish_server.h"
#include "tools/publish/sign/signature_expiry.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

PackOptions PackOptionsOf(const ParsedArgs& a, std::int64_t now) {
  RequireOptions(a, "pack", {"--game", "--version", "--out"});
  PackOptions options;
  options.game = a.values.at("--game");
  options.version = static_cast<std::int32_t>(
      ParseNumber("--version", a.values.at("--version"), 1, INT32_MAX));
  options.site = a.values.at("--out");
  if (a.has("--previous")) options.previous = a.values.at("--previous");
  options.makeCurrent = !a.has("--no-current");
  if (a.has("--level")) {
    options.level =
        static_cast<int>(ParseNumber("--level", a.values.at("--level"), 0, 9));
  }
  if (a.has("--threads")) {
    options.threads = static_cast<unsigned>(
        ParseNumber("--threads", a.values.at("--threads"), 1, 1024));
  }
  if (a.has("--patch-versions")) {
    options.patchVersions = static_cast<int>(
        ParseNumber("--patch-versions", a.values.at("--patch-versions"), 0,
                    kMaxPatchEntries / kMaxListEntries));
  }
  if (a.has("--expires") && !a.has("--sign")) {
    throw UsageError("--expires needs --sign");
  }
  if (a.has("--sign")) {
    options.expires = ExpiryAfterDays(
        a.has("--expires") ? ParseNumber("--expires", a.values.at("--expires"),
                                         0, kMaxExpiryDays)
                           : kDefaultExpiryDays,
        now);
  }
  // Loaded before anything is packed: a bad key leaves SITE untouched.
  if (a.has("--sign")) {
    options.signingKey.emplace(LoadSigningKey(a.values.at("--sign")));
  }
  return options;
}

void TellPacked(const CommandContext& context, const PackOptions& options,
                const PackResult& r) {
  const std::size_t files =
      r.entries.size() - static_cast<std::size_t>(r.markerCount);
  std::ostream& out = context.out;
  out << "Published version " << options.version << ": " << files << " files ("
      << SizeToStr(r.gameBytes) << ") and " << r.markerCount
      << " deletion markers, " << SizeToStr(r.packedBytes) << " packed, in "
      << VersionFolder(options.site, options.version).string() << "\n";
  for (const std::string& line : r.patchSkipped) context.err << line << "\n";
  if (r.patchCount > 0) {
    out << "Made " << r.patchCount << " patches (" << SizeToStr(r.patchBytes)
        << ") from earlier versions, listed in " << kPatchListName << "\n";
  }
  if (r.reusedFrom > 0) {
    out << "Took " << r.reusedFiles << " unchanged packed files from version "
        << r.reusedFrom << "\n";
  }
  if (options.makeCurrent) {
    out << kVersionFileName << " now answers " << VersionAnswer(options.version)
        << "\n";
  } else {
    out << kVersionFileName << " left as it was\n";
  }
  if (options.signingKey) {
    out << "Signed " << kSignatureFileName << " with key "
        << PublicKeyText(options.signingKey->publicKey())
        << (options.expires ? ", expires " + FormatUtcTime(*options.expires)
                            : std::string(", no expiry"))
        << "\n";
  }
}

}  // namespace

int PackCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("pack takes no argument " + a.positional.front());
  }
  const std::int64_t now = SecondsNow();
  PackOptions options = PackOptionsOf(a, now);
  PackProgress progress;
  std::optional<ProgressDisplay> display;
  if (context.progress && !a.has("--quiet")) {
    options.progress = &progress;
    display.emplace(progress, *context.progress);
  }
  const PackResult r = PackGame(options);
  display.reset();
  TellPacked(context, options, r);
  TellExpiries(context.out, context.err, options.site, options.version,
               options.expires, now);
  return kExitOk;
}

int PushCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() != 2) {
    throw UsageError("push needs SITE and REMOTE");
  }
  PushOptions options;
  options.site = a.positional[0];
  options.remote = a.positional[1];
  // rclone would read a leading "-" as one of its options.
  if (options.remote.empty() || options.remote.front() == '-') {
    throw UsageError("REMOTE must not be empty or begin with \"-\"");
  }
  if (a.has("--version")) {
    options.version = static_cast<std::int32_t>(
        ParseNumber("--version", a.values.at("--version"), 1, INT32_MAX));
  }
  if (a.has("--prune")) {
    options.prune = static_cast<std::int32_t>(
        ParseNumber("--prune", a.values.at("--prune"), 1, INT32_MAX));
  }
  if (a.has("--rclone")) options.rclone = a.values.at("--rclone");
  options.dryRun = a.has("--dry-run");
  options.force = a.has("--force");
  options.now = SecondsNow();
  PackProgress progress;
  std::optional<ProgressDisplay> display;
  if (context.progress && !a.has("--quiet") && !options.dryRun) {
    options.progress = &progress;
    display.emplace(progress, *context.progress, "Pushing");
  }
  // Under a progress line the step lines wait until it is cleared, a
  // failure's included; otherwise they go out as each step ends.
  std::ostringstream held;
  options.report = display ? &held : &context.out;
  struct ClearFirst {
    std::optional<ProgressDisplay>& display;
    const std::ostringstream& held;
    std::ostream& out;
    ~ClearFirst() {
      display.reset();
      out << held.str() << std::flush;
    }
  } clearFirst{display, held, context.out};
  PushSite(options);
  return kExitOk;
}

int NginxConfigCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("nginx-config takes no argument " + a.positional.front());
  }
  if (!a.has("--site")) throw UsageError("nginx-config needs --site");
  NginxConfigOptions options;
  options.site = std::filesystem::absolute(a.values.at("--site"));
  if (a.has("--listen")) options.listen = a.values.at("--listen");
  if (a.has("--server-name")) options.serverName = a.values.at("--server-name");
  for (const auto& [kind, value] :
       {std::pair{NginxValue::kSitePath, options.site.string()},
        std::pair{NginxValue::kListen, options.listen},
        std::pair{NginxValue::kServerName, options.serverName}}) {
    if (std::string why = NginxValueRefusal(kind, value); !why.empty()) {
      throw UsageError(why);
    }
  }
  if (a.has("--reports-port")) {
    options.reportsPort = static_cast<int>(
        ParseNumber("--reports-port", a.values.at("--reports-port"), 1, 65535));
  }
  context.out << NginxConfig(options);
  return kExitOk;
}

int ReportsCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() > 1)
    throw UsageError("reports takes at most one DIR");
  if (!a.positional.empty() && a.has("--site")) {
    throw UsageError("reports takes either DIR or --site");
  }
  std::filesystem::path dir = kReportsFolderName;
  if (!a.positional.empty()) dir = a.positional.front();
  if (a.has("--site")) dir = a.values.at("--site") / dir;
  const ReportSummary summary = SummarizeReports(dir);
  context.out << (a.has("--json") ? SummaryJson(summary)
                                  : SummaryText(summary));
  return kExitOk;
}

int ServeCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() != 1)
    throw UsageError("serve needs exactly one SITE");
  ServeOptions options;
  options.site = a.positional.front();
  if (a.has("--port")) {
    options.port = static_cast<int>(
        ParseNumber("--port", a.values.at("--port"), 0, 65535));
  }
  if (a.has("--bind")) options.bind = a.values.at("--bind");
  if (a.has("--reports")) options.reports = a.values.at("--reports");
  if (a.has("--reports-limit")) {
    options.reportsLimit =
        static_cast<std::uint64_t>(ParseNumber(
            "--reports-limit", a.values.at("--reports-limit"), 1, 1 << 20))
        << 20;
  }
  if (a.has("--reports-files")) {
    options.reportsFileLimit = static_cast<std::uint64_t>(ParseNumber(
        "--reports-files", a.values.at("--reports-files"), 1, 100000000));
  }
  options.reportsOnly = a.has("--reports-only");
  PublishServer server(options);
  server.Start();
  context.out << "Serving " << options.site.string() << " on http://"
              << options.bind << ":" << server.port() << "/ (reports to "
              << server.reportsFolder().string() << ")" << std::endl;
  context.waitForStop();
  server.Stop();
  return kExitOk;
}

}  // namespace vellumtide::publish
