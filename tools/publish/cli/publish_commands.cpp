/*
 * Turns the parsed options of pack, push, nginx-config, reports and serve into calls on the code
 * that does the work, then writes the outcome to out. Option combinations that do not fit are
 * refused with UsageError before that work starts. All but reports fill an options struct, whose
 * own defaults stand where an option is absent. Pack and push may run a progress display, which
 * has to end before their held or final lines are printed. Reports can be read from an rclone
 * remote, and serve can store them on one.
 */
#include "tools/publish/cli/publish_commands.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>

#include "format/update_format.h"
#include "lib/str_helpers.h"
#include "tools/publish/common/pack_progress.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/staging_folder.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/push/push_site.h"
#include "tools/publish/push/rclone_remote.h"
#include "tools/publish/reports/report_summary.h"
#include "tools/publish/serve/nginx_config.h"
#include "tools/publish/serve/publish_server.h"
#include "tools/publish/sign/signature_expiry.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

// Checks and converts pack's options without touching the site. now is passed in so that the
// expiry is computed from the same moment PackCommand later hands to TellExpiries.
PackOptions PackOptionsOf(const ParsedArgs& a, std::int64_t now) {
  RequireOptions(a, "pack", {"--game", "--version", "--out"});
  PackOptions options;
  options.game = a.values.at("--game");
  // The range is what makes the cast lossless: ParseNumber works in 64 bits and has already
  // refused anything above INT32_MAX.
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
    // The upper bound is how many full lists of kMaxListEntries fit into kMaxPatchEntries, rounded
    // down; 0 is accepted too.
    options.patchVersions = static_cast<int>(
        ParseNumber("--patch-versions", a.values.at("--patch-versions"), 0,
                    kMaxPatchEntries / kMaxListEntries));
  }
  if (a.has("--expires") && !a.has("--sign")) {
    throw UsageError("--expires needs --sign");
  }
  // Signing without --expires still sets an expiry, from kDefaultExpiryDays. An unsigned pack
  // leaves expires unset.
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

// Reports a finished pack. Skipped patches go to err as warnings; the rest goes to out, with the
// lines on patches and reused files left out when there were none.
void TellPacked(const CommandContext& context, const PackOptions& options,
                const PackResult& r) {
  // entries holds files and deletion markers together: 120 entries with 5 markers are reported as
  // 115 files.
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

// The order matters here: options and signing key first, then packing, then the end of the
// progress display, then the report.
int PackCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("pack takes no argument " + a.positional.front());
  }
  const std::int64_t now = SecondsNow();
  PackOptions options = PackOptionsOf(a, now);
  PackProgress progress;
  // Declared after progress, so that if PackGame throws, the display is destroyed before the
  // progress object it was given.
  std::optional<ProgressDisplay> display;
  if (context.progress && !a.has("--quiet")) {
    options.progress = &progress;
    display.emplace(progress, *context.progress);
  }
  const PackResult r = PackGame(options);
  // Ends the progress line before the report is written, so that the two do not mix on a terminal.
  display.reset();
  TellPacked(context, options, r);
  TellExpiries(context.out, context.err, options.site, options.version,
               options.expires, now);
  return kExitOk;
}

// Reads push's options and runs PushSite. Its step lines reach out either directly or through the
// held buffer, depending on whether a progress line is shown.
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
  // Without --version or --prune the field keeps its default from PushOptions. Version 0 cannot be
  // asked for, since the range starts at 1.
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
  // A dry run gets no progress line, so its step lines go straight to out.
  if (context.progress && !a.has("--quiet") && !options.dryRun) {
    options.progress = &progress;
    display.emplace(progress, *context.progress, "Pushing");
  }
  // Under a progress line the step lines wait until it is cleared, a
  // failure's included; otherwise they go out as each step ends.
  std::ostringstream held;
  options.report = display ? &held : &context.out;
  // A destructor does this so that it happens on a normal return and on an exception alike. On
  // failure the held lines come out during unwinding, before RunPublishTool's handler writes the
  // error line. It must be declared after display and held, which it refers to, so that it is
  // destroyed before them.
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

// Prints one of two configurations: for a site, which needs --site, or for a list of collectors,
// which excludes --site and --reports-port. Nothing is written to out until the values have passed
// their checks.
int NginxConfigCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("nginx-config takes no argument " + a.positional.front());
  }
  const bool collectors = a.has("--collectors");
  if (collectors && a.has("--site")) {
    throw UsageError("--site does not go with --collectors");
  }
  if (!collectors && !a.has("--site")) {
    throw UsageError("nginx-config needs --site");
  }
  if (collectors && a.has("--reports-port")) {
    throw UsageError("--reports-port does not go with --collectors");
  }
  NginxConfigOptions options;
  // Made absolute because a relative path would depend on the directory this command was run from,
  // which nginx does not know.
  if (!collectors)
    options.site = std::filesystem::absolute(a.values.at("--site"));
  if (a.has("--listen")) options.listen = a.values.at("--listen");
  if (a.has("--server-name")) options.serverName = a.values.at("--server-name");
  // The values that go into the configuration text are gathered with their kinds, so that one loop
  // can check them before any is printed. The listen address and server name are checked even when
  // they are defaults.
  std::vector<std::pair<NginxValue, std::string>> values = {
      {NginxValue::kListen, options.listen},
      {NginxValue::kServerName, options.serverName}};
  std::vector<std::string> addresses;
  if (collectors) {
    addresses = Split(",", a.values.at("--collectors"));
    if (addresses.empty()) throw UsageError("--collectors names none");
    for (const std::string& address : addresses) {
      values.emplace_back(NginxValue::kCollector, address);
    }
  } else {
    values.emplace_back(NginxValue::kSitePath, options.site.string());
  }
  for (const auto& [kind, value] : values) {
    // An empty answer means the value is accepted; otherwise the text is the reason shown to the
    // user.
    if (std::string why = NginxValueRefusal(kind, value); !why.empty()) {
      throw UsageError(why);
    }
  }
  if (collectors) {
    context.out << NginxCollectorsConfig(options.listen, options.serverName,
                                         addresses);
    return kExitOk;
  }
  if (a.has("--reports-port")) {
    options.reportsPort = static_cast<int>(
        ParseNumber("--reports-port", a.values.at("--reports-port"), 1, 65535));
  }
  context.out << NginxConfig(options);
  return kExitOk;
}

// REMOTE of an option, refused where rclone would read it as an option.
std::string RemoteOf(const ParsedArgs& a, const std::string& option) {
  const std::string remote = a.values.at(option);
  if (remote.empty() || remote.front() == '-') {
    throw UsageError(option + " must not be empty or begin with \"-\"");
  }
  return remote;
}

// The reports a remote holds, summed up from a private copy: the reports
// whose size a collector could have stored, the rest counted as skipped.
ReportSummary SummarizeRemoteReports(const RcloneRemote& remote) {
  const std::optional<std::vector<RemoteEntry>> entries =
      remote.List("", false, false);
  // Only a missing folder is an error. A folder without matching names goes on with an empty list.
  if (!entries) {
    throw EPublishError("no reports at " + remote.shown() +
                        ": it does not exist");
  }
  std::vector<std::string> names;
  std::uint64_t tooLarge = 0;
  for (const RemoteEntry& e : *entries) {
    if (!e.path.starts_with("report-") || !e.path.ends_with(".txt")) continue;
    // The size is checked from the listing, so an oversized report is never downloaded. A negative
    // size is counted with the oversized ones.
    if (e.size < 0 || static_cast<std::uint64_t>(e.size) > kMaxReportSize) {
      ++tooLarge;
    } else {
      names.push_back(e.path);
    }
  }
  StagingFolder copy(std::filesystem::temp_directory_path());
  remote.Download("", names, copy.path());
  ReportSummary summary = SummarizeReports(copy.path());
  // Added to whatever SummarizeReports skipped in the copy, so that the count covers both reasons.
  summary.skipped += tooLarge;
  return summary;
}

// Sums up reports from one source: DIR, the reports folder of a site, or a remote that is first
// copied to a temporary folder.
int ReportsCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() > 1)
    throw UsageError("reports takes at most one DIR");
  // Each has() counts as 0 or 1, so DIR with --site makes 2 and is refused, while a sum of 0 falls
  // back to the default folder.
  if (a.positional.size() + a.has("--site") + a.has("--from") > 1) {
    throw UsageError("reports takes one of DIR, --site and --from");
  }
  if (a.has("--rclone") && !a.has("--from")) {
    throw UsageError("--rclone goes with --from");
  }
  std::filesystem::path dir = kReportsFolderName;
  if (!a.positional.empty()) dir = a.positional.front();
  // DIR and --site exclude each other, so dir is still kReportsFolderName here and the result is
  // that folder inside the site.
  if (a.has("--site")) dir = a.values.at("--site") / dir;
  const ReportSummary summary =
      a.has("--from")
          ? SummarizeRemoteReports(RcloneRemote(
                RemoteOf(a, "--from"),
                a.has("--rclone") ? a.values.at("--rclone") : "rclone"))
          : SummarizeReports(dir);
  context.out << (a.has("--json") ? SummaryJson(summary)
                                  : SummaryText(summary));
  return kExitOk;
}

// Runs the server until waitForStop returns. With --reports-to, reports go to a remote and SITE
// may be left out; without it, exactly one SITE is needed.
int ServeCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  const bool elsewhere = a.has("--reports-to");
  if (elsewhere) {
    if (!a.has("--reports-only")) {
      throw UsageError("--reports-to goes with --reports-only");
    }
    // These three settings concern the local reports folder, which is not used when reports go to
    // a remote.
    for (const char* option :
         {"--reports", "--reports-limit", "--reports-files"}) {
      if (a.has(option)) {
        throw UsageError(std::string(option) +
                         " does not go with --reports-to");
      }
    }
    if (a.positional.size() > 1)
      throw UsageError("serve takes at most one SITE");
  } else {
    if (a.has("--rclone")) throw UsageError("--rclone goes with --reports-to");
    if (a.positional.size() != 1) {
      throw UsageError("serve needs exactly one SITE");
    }
  }
  ServeOptions options;
  if (!a.positional.empty()) options.site = a.positional.front();
  if (a.has("--port")) {
    // Port 0 is accepted; the line printed after the start therefore takes the port from the
    // server, not from these options.
    options.port = static_cast<int>(
        ParseNumber("--port", a.values.at("--port"), 0, 65535));
  }
  if (a.has("--bind")) options.bind = a.values.at("--bind");
  if (a.has("--reports")) options.reports = a.values.at("--reports");
  if (a.has("--reports-limit")) {
    // The option counts units of 1 MiB: 64 becomes 64 << 20 = 67108864 bytes. The largest value, 1
    // << 20, gives 2^40, which fits in 64 bits.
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
  // Declared before the server because storeReport keeps a reference to it; the server is
  // destroyed first, so the reference holds for as long as the server exists.
  std::optional<RcloneRemote> remote;
  if (elsewhere) {
    remote.emplace(RemoteOf(a, "--reports-to"),
                   a.has("--rclone") ? a.values.at("--rclone") : "rclone");
    options.storeReport = [&remote](const std::string& name,
                                    const std::string& body) {
      try {
        remote->Write(name, body, "Content-Type: text/plain");
      } catch (const EPublishError&) {
        // An object store keeps a failed upload from view; a folder or an
        // SFTP remote may hold part of it.
        try {
          remote->Delete(name);
        } catch (const EPublishError&) {
        }
        // A failed Delete is swallowed above, so this rethrows the error of the Write, which is
        // the one that matters to the caller.
        throw;
      }
    };
  }
  PublishServer server(options);
  server.Start();
  // Printed after Start, when the port is known, and flushed by std::endl, so that whoever waits
  // for this line sees it before the command blocks.
  context.out << "Serving "
              << (options.site.empty() ? "reports" : options.site.string())
              << " on http://" << options.bind << ":" << server.port()
              << "/ (reports to "
              << (remote ? remote->shown() : server.reportsFolder().string())
              << ")" << std::endl;
  context.waitForStop();
  server.Stop();
  return kExitOk;
}

}  // namespace vellumtide::publish
