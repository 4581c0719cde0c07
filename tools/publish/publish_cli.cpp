/*
 * Runs one command of a publishing tool from a list of arguments and returns its exit status.
 * RunPublishTool picks a command function by the first argument; that function has ParseArgs split
 * the rest into named values and positionals, answers a help request, checks the input and hands
 * the real work to the packing, serving, signing or reporting code. Bad input is thrown as
 * UsageError, other failures arrive as exceptions from the code called, and RunPublishTool turns
 * both into an error line and a status. No state is kept between calls.
 */
#include "tools/publish/publish_cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include "codec/zlib_buffer.h"
#include "lib/str_helpers.h"
#include "tools/publish/nginx_config.h"
#include "tools/publish/pack_game.h"
#include "tools/publish/pack_progress.h"
#include "tools/publish/publish_error.h"
#include "tools/publish/publish_server.h"
#include "tools/publish/report_summary.h"
#include "tools/publish/signing_key.h"
#include "tools/publish/site_layout.h"
#include "tools/publish/verify_version.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

constexpr char kProgram[] = "vellumtide-publish";

// Printed by "help", "--help" and "-h" when no topic follows. The exit statuses named here must
// stay in step with kExitOk, kExitFailed and kExitUsage. Like the other pages it is a raw string,
// so a closing parenthesis directly followed by a double quote inside the text would end it early.
constexpr char kMainHelp[] = R"(NAME
    vellumtide-publish - publish Vellumtide game updates

SYNOPSIS
    vellumtide-publish pack --game DIR --version N --out SITE [OPTIONS]
    vellumtide-publish serve SITE [--port PORT] [--bind ADDRESS] [--reports DIR]
                             [--reports-limit MIB] [--reports-only]
    vellumtide-publish nginx-config --site SITE [--listen L]
                             [--server-name NAME] [--reports-port PORT]
    vellumtide-publish reports [DIR] [--site SITE] [--json]
    vellumtide-publish keygen --out KEYFILE
    vellumtide-publish verify SITE --version N --key PUBLIC_KEY
    vellumtide-publish help [pack | serve | nginx-config | reports | keygen |
                             verify | signature]

DESCRIPTION
    pack turns a game folder into the update tree that the update host
    serves; serve answers the updater from such a tree for trying updates
    out; nginx-config prints the nginx configuration for production;
    reports sums up the failure reports serve stored. keygen makes the key
    pair that signs updates (pack --sign) and verify checks a signed version
    as an updater built with the public key does. "vellumtide-publish
    COMMAND --help" describes each command; "help signature" the signature
    file.

EXIT STATUS
    0 on success, 1 when a command is refused or fails, 2 for a bad command
    line; errors are one line on standard error.
)";

constexpr char kReportsHelp[] = R"(NAME
    vellumtide-publish reports - a summary of the players' failure reports

SYNOPSIS
    vellumtide-publish reports [DIR] [--site SITE] [--json]

DESCRIPTION
    Reads the reports that serve stored (files "report-*.txt" in DIR; the
    default is SITE/reports with --site, otherwise ./reports) and prints
    how many came, first and last seen (UTC, from the file names), the
    count per reason (the report's first line), per version (from the
    log's "Updating to version" line, "unknown" without one) and per day,
    and the log lines that most often came right before the failure (the
    last 5 lines of each log, time stamps dropped, counted once per
    report). Each file is read up to 1 MiB; links and special files are
    skipped and counted. Text outside printable ASCII shows as "?".

OPTIONS
    --site SITE   read SITE/reports
    --json        one JSON object instead of text, for scripts

EXAMPLES
    vellumtide-publish reports --site /srv/vellumtide
    vellumtide-publish reports /var/lib/vellumtide/reports --json
)";

// The backslash at the end of an example line is printed as it stands, because a raw string does
// no line joining.
constexpr char kNginxHelp[] = R"(NAME
    vellumtide-publish nginx-config - an nginx configuration for production

SYNOPSIS
    vellumtide-publish nginx-config --site SITE [--listen L]
                                    [--server-name NAME] [--reports-port PORT]

DESCRIPTION
    Prints a file for nginx's http context (e.g. /etc/nginx/conf.d/
    vellumtide.conf): SITE as static files without listings or dot-files,
    getversion and file lists never cached, packed files cacheable for a
    year, POST /updatefailed (1 MiB at most, buffered by nginx) passed to
    "serve SITE --reports-only --port PORT" on 127.0.0.1, and per-client
    connection and request limits (429 past them).

OPTIONS
    --listen L          nginx's listen parameter, default 80
    --server-name NAME  default _ (any)
    --reports-port PORT default 8471

EXAMPLES
    vellumtide-publish nginx-config --site /srv/vellumtide \
        > /etc/nginx/conf.d/vellumtide.conf
)";

// The ranges given here for N, L and DAYS are written out again in Pack's ParseNumber calls, so a
// change to one needs the same change in the other.
constexpr char kPackHelp[] = R"(NAME
    vellumtide-publish pack - pack a game folder into an update tree

SYNOPSIS
    vellumtide-publish pack --game DIR --version N --out SITE
                            [--previous OLD] [--no-current] [--level L]
                            [--threads T] [--sign KEYFILE [--expires DAYS]]
                            [--quiet]

DESCRIPTION
    Packs every file under DIR (zlib, behind a 12-byte header) into
    SITE/update/N/<path>_, writes the file list SITE/update/N/filelist and
    makes N the current version by writing "N;" to SITE/getversion.

    Everything is checked before anything is written, and pack refuses, with
    SITE untouched, what the updater cannot take: fewer than 100 or more than
    5000 entries; a file of 2^28 bytes or more; a name with ';', CR, LF, ':',
    '/', '?', '#', '%' or another control character, or with a folder or file
    name that begins with '.'; a file name ending in "_del" (the installer
    reads those as deletion markers); a symbolic link that leaves DIR or
    dangles; anything that is not a file or a folder; a version that SITE
    already holds. Links that stay inside DIR are followed.

    The version is packed in a temporary folder beside SITE, on every core,
    and moved in with one rename once every packed file and the list are
    written; getversion is replaced in one rename after that. A web server
    therefore never serves a list whose files are missing.

    When standard error is a terminal, a line on it shows the progress
    (files and bytes packed of the total, rate, time left), redrawn in
    place and cleared at the end; elsewhere nothing extra is written.

OPTIONS
    --game DIR
        The game folder as players should have it after the update.
    --version N
        The version number, 1 to 2147483647.
    --out SITE
        The update tree; created when missing.
    --previous OLD
        The previous version: its game folder or its published filelist.
        Every file it has that DIR lacks gets a deletion marker entry
        "<name>_del" (an empty file), so that the installer deletes it. The
        markers of a previous filelist are kept while their file stays gone,
        so players who skipped that version lose the files too.
    --no-current
        Publish without changing getversion, so that no updater moves to N
        until it is asked for by number.
    --level L
        zlib compression level, 0 to 9 (default 6).
    --threads T
        Compression threads (default: one per core).
    --sign KEYFILE
        Also write SITE/update/N/filelist.sig, signed with the key that
        keygen wrote to KEYFILE: it binds N, the SHA-256 of the list's bytes
        and the SHA-256 of every listed file's content (see "help
        signature"). Updaters built with the public key refuse a version
        without it. Nothing else in the tree changes.
    --expires DAYS
        With --sign: the signature expires DAYS days (1 to 36500) from now;
        updaters refuse the version after that. Default: never.
    --quiet
        No progress line, even on a terminal.

EXIT STATUS
    0 when published, 1 when refused or failed (one line on standard error,
    SITE as before), 2 for a bad command line.

EXAMPLES
    vellumtide-publish pack --game build/v57 --version 57 --out site \
        --previous site/update/56/filelist
)";

// Serve sets an option only when it is given; the defaults stated here are the initial values in
// ServeOptions and have to match them.
constexpr char kServeHelp[] = R"(NAME
    vellumtide-publish serve - serve an update tree over HTTP

SYNOPSIS
    vellumtide-publish serve SITE [--port PORT] [--bind ADDRESS]
                            [--reports DIR] [--reports-limit MIB]
                            [--reports-only]

DESCRIPTION
    Answers the updater from SITE until interrupted (Ctrl-C or SIGTERM):
    GET /getversion and GET /update/... return the files of SITE byte for
    byte; POST /updatefailed saves each failure report whole, as a file of
    its own, in DIR. Every other path is 404; a path that would leave SITE
    ("..", any part beginning with ".", also percent-encoded, or a link that
    points out of SITE) is 403. One line per request goes to standard
    output: client address, request, status and length.

    No client holds it for long: a request's headers and body must arrive
    within 10 seconds, a silent connection is closed after 5, and one client
    address keeps at most 8 connections open (more are closed at once).
    Only regular files are served.

    For production, put nginx in front (see nginx-config) and run this with
    --reports-only on 127.0.0.1 for the reports.

OPTIONS
    --port PORT
        TCP port, default 8470; 0 picks a free one.
    --bind ADDRESS
        Address to listen on, default 127.0.0.1 (this machine only).
    --reports DIR
        Folder for failure reports, default SITE/reports; created when
        missing, readable by its owner only. Reports are never served; a
        DIR elsewhere inside SITE is refused.
    --reports-limit MIB
        Total size of the stored reports, default 256 MiB; past it a report
        is answered 507 and a line is logged.
    --reports-only
        Answer POST /updatefailed only; every GET is 404.

EXIT STATUS
    0 after an interrupt, 1 when SITE is missing or the port cannot be
    bound, 2 for a bad command line.

EXAMPLES
    vellumtide-publish serve site --port 8470
)";

constexpr char kKeygenHelp[] = R"(NAME
    vellumtide-publish keygen - make the key pair that signs updates

SYNOPSIS
    vellumtide-publish keygen --out KEYFILE

DESCRIPTION
    Makes a new Ed25519 key pair and writes it to KEYFILE, which is created
    readable and writable by its owner only (mode 0600); an existing file
    or link is never replaced. Prints the public key as 64 lower-case hex
    digits, the form the updater's build takes:

        cmake -DVELLUMTIDE_UPDATE_KEY=<public key> ...

    Whoever holds KEYFILE can sign updates that every updater built with
    that public key installs: keep it off the update host, and keep a copy;
    without it no further update of those updaters can be signed.

    KEYFILE is ASCII text with LF line ends:
        vellumtide-signing-key 1
        public <64 hex digits: the public key>
        secret <64 hex digits: the secret seed>

EXIT STATUS
    0 when written, 1 when KEYFILE exists or cannot be written, 2 for a bad
    command line.
)";

constexpr char kVerifyHelp[] = R"(NAME
    vellumtide-publish verify - check a signed version

SYNOPSIS
    vellumtide-publish verify SITE --version N --key PUBLIC_KEY

DESCRIPTION
    Checks SITE/update/N as an updater built with PUBLIC_KEY (64 hex digits,
    as keygen printed it) does, and more: filelist.sig is present, well
    formed, made with PUBLIC_KEY, for version N and not expired; the SHA-256
    of filelist is the signed one and the list names the signed files in
    the signed order; every packed file has its listed size and unpacks to
    its listed size, list hash and signed SHA-256.

EXIT STATUS
    0 when the version checks out, 1 with the first fault on standard error,
    2 for a bad command line.
)";

// This page belongs to no command of its own, so it is reached through "help signature" alone.
constexpr char kSignatureHelp[] = R"(NAME
    filelist.sig - the signature of a published version

DESCRIPTION
    pack --sign writes SITE/update/N/filelist.sig beside the file list. It
    is ASCII text; every line ends in LF (no CR) and the lines come in this
    order, fields separated by one blank:

        vellumtide-signature 1
        key <public key: 64 lower-case hex digits>
        version <N: 1 to 2147483647, no sign, no leading zero>
        expires <YYYY-MM-DDTHH:MM:SSZ, UTC>   (only with --expires)
        list <SHA-256 of the filelist bytes: 64 lower-case hex digits>
        file <SHA-256 of the file's unpacked content> <name>   (per entry)
        signature <Ed25519 signature: 128 lower-case hex digits>

    One file line per list entry, deletion markers included, in list order,
    1 to 5000 of them, each name once. The name is the entry's name as the
    list gives it after prefix expansion, "" between folders; every byte
    from "!" to "~" except "%" stands for itself, every other byte is "%"
    and two upper-case hex digits (a blank is "%20"). A name is 1 to 1024
    bytes. The signature is the Ed25519 signature (RFC 8032) of the SHA-256
    of every byte before the "signature" line. The file is at most 8 MiB and
    ends with the signature line. Anything else is refused: other line ends,
    other bytes, extra blanks, upper-case hex, missing or repeated lines.
    A version has expired from the stated second on.
)";

// Marks a mistake in the command line, as opposed to a command that was understood and then
// failed. It derives from Exception, so its handler in RunPublishTool has to come before the one
// for Exception, or a bad command line would exit with 1 instead of 2.
class UsageError : public Exception {
 public:
  using Exception::Exception;
};

// "--name value" and "--name=value" options after the command; flags take no
// value. Anything else is a positional argument.
struct ParsedArgs {
  // Keyed by the option name with its dashes, such as "--out". A flag is stored with an empty
  // value, so callers test flags with count and not by looking at the value. A repeated option
  // keeps its last value.
  std::map<std::string, std::string> values;
  // Kept in the order given; each command decides how many it accepts.
  std::vector<std::string> positional;
  // Only recorded here; the command prints its page once parsing is over and before it looks for
  // required options.
  bool help = false;
};

// Walks the arguments once, from left to right. valued and flags list the names the command
// accepts, dashes included. A wrong option throws at once, so "pack --help --bogus" is a usage
// error and not a help page.
ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     const std::vector<std::string>& valued,
                     const std::vector<std::string>& flags) {
  ParsedArgs parsed;
  auto known = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  // Index 0 is the command name, which RunPublishTool leaves in place.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the option lists, so no command has to list it. It is not seen when it stands
    // where a value is due: in "--out --help" the second word becomes the value of --out.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg.starts_with("--")) {
      // Only the first "=" divides name from value, so "--out=a=b" gives the value "a=b". Without
      // one, eq is npos and substr returns the whole argument as the name.
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      // A flag written with a value, such as "--quiet=1", fails this test, is not in valued
      // either, and so ends as an unknown option.
      if (known(flags, name) && eq == std::string::npos) {
        parsed.values[name] = "";
      } else if (known(valued, name)) {
        if (eq != std::string::npos) {
          parsed.values[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // The next argument is taken whatever it looks like, even if it begins with dashes.
          // Advancing i here keeps the loop from reading it a second time as an option or a
          // positional.
          parsed.values[name] = args[++i];
        } else {
          throw UsageError(name + " needs a value");
        }
      } else {
        throw UsageError("unknown option " + arg);
      }
    } else {
      // An argument with a single dash lands here too, "-h" excepted, so "-x" is refused later by
      // the command's check on positionals and not as an unknown option.
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// Reads the whole of text as a decimal number and requires min <= value <= max, both ends
// included. name serves only the error message. Callers narrow the result to smaller types and
// rely on this range for that.
std::int64_t ParseNumber(const std::string& name, const std::string& text,
                         std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
  // does not fit: "57x" leaves ptr before "x", so ptr != end refuses it. A number too large for 64
  // bits sets ec. A minus sign does parse, so "-1" is turned away by the min test.
  if (text.empty() || ec != std::errc() || ptr != end || value < min ||
      value > max) {
    throw UsageError(name + " must be a number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return value;
}

// Whole seconds since the Unix epoch, with the fraction cut off. Pack and Verify both take the
// time from here, so an expiry is written and checked on the same scale.
std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the command line into PackOptions, runs PackGame and prints what was published. Every
// check on the arguments comes before PackGame is called. progressOut may be null, which means no
// progress line.
int Pack(const std::vector<std::string>& args, std::ostream& out,
         std::ostream* progressOut) {
  const ParsedArgs a =
      ParseArgs(args,
                {"--game", "--version", "--out", "--previous", "--level",
                 "--threads", "--sign", "--expires"},
                {"--no-current", "--quiet"});
  // Answered before the checks below, so "pack --help" works without the required options.
  if (a.help) {
    out << kPackHelp;
    return kExitOk;
  }
  // Only the first stray argument is named in the message.
  if (!a.positional.empty()) {
    throw UsageError("pack takes no argument " + a.positional.front());
  }
  for (const char* required : {"--game", "--version", "--out"}) {
    if (!a.values.count(required)) {
      throw UsageError(std::string("pack needs ") + required);
    }
  }
  PackOptions options;
  options.game = a.values.at("--game");
  // The upper bound INT32_MAX means the cast to 32 bits cannot change the value.
  options.version = static_cast<std::int32_t>(
      ParseNumber("--version", a.values.at("--version"), 1, INT32_MAX));
  options.site = a.values.at("--out");
  if (a.values.count("--previous"))
    options.previous = a.values.at("--previous");
  // The flag is negative and the option positive: without --no-current the new version becomes the
  // current one.
  options.makeCurrent = !a.values.count("--no-current");
  // Left out, this option and --threads keep the value that PackOptions starts with.
  if (a.values.count("--level")) {
    options.level =
        static_cast<int>(ParseNumber("--level", a.values.at("--level"), 0, 9));
  }
  if (a.values.count("--threads")) {
    options.threads = static_cast<unsigned>(
        ParseNumber("--threads", a.values.at("--threads"), 1, 1024));
  }
  if (a.values.count("--expires")) {
    // An expiry is part of the signature, so without a key there is nothing to carry it.
    if (!a.values.count("--sign")) throw UsageError("--expires needs --sign");
    // Days become an absolute time in seconds: 30 days add 30 * 86400 = 2592000. The sum is done
    // in 64 bits, which it needs, since 36500 days are 3153600000 seconds, more than a signed
    // 32-bit number holds.
    options.expires =
        SecondsNow() +
        ParseNumber("--expires", a.values.at("--expires"), 1, 36500) * 86400;
  }
  // Loaded before anything is packed: a bad key leaves SITE untouched.
  if (a.values.count("--sign")) {
    // The optional stays empty without --sign, and the summary at the end tests it to tell whether
    // the version was signed.
    options.signingKey.emplace(LoadSigningKey(a.values.at("--sign")));
  }
  // Shared by PackGame, through the pointer in options, and by the display, which is built on it.
  // It is declared before display so that it is destroyed after it.
  PackProgress progress;
  std::optional<ProgressDisplay> display;
  // When either condition fails, options.progress is left alone and no display is built.
  if (progressOut && !a.values.count("--quiet")) {
    options.progress = &progress;
    display.emplace(progress, *progressOut);
  }
  // If this throws, display is destroyed while the stack unwinds, before RunPublishTool writes the
  // error line.
  const PackResult r = PackGame(options);
  // Ends the display before the summary is printed, so that the two do not mix on a terminal. On
  // an empty optional this does nothing.
  display.reset();
  // The entries include the deletion markers, so they are taken off to count real files: 120
  // entries with 5 markers are reported as 115 files and 5 markers.
  const std::size_t files =
      r.entries.size() - static_cast<std::size_t>(r.markerCount);
  out << "Published version " << options.version << ": " << files << " files ("
      << SizeToStr(r.gameBytes) << ") and " << r.markerCount
      << " deletion markers, " << SizeToStr(r.packedBytes) << " packed, in "
      << VersionFolder(options.site, options.version).string() << "\n";
  if (options.makeCurrent) {
    out << kVersionFileName << " now answers " << VersionAnswer(options.version)
        << "\n";
  } else {
    out << kVersionFileName << " left as it was\n";
  }
  // The key is printed in its public form, the same text that Keygen prints and Verify takes for
  // --key, so the three can be compared by eye.
  if (options.signingKey) {
    out << "Signed " << kSignatureFileName << " with key "
        << PublicKeyText(options.signingKey->publicKey())
        << (options.expires ? ", expires " + FormatUtcTime(*options.expires)
                            : std::string(", no expiry"))
        << "\n";
  }
  return kExitOk;
}

// Makes a key pair, stores it and prints the public half. --out is required, with no default, so
// the place of the secret is always the caller's choice.
int Keygen(const std::vector<std::string>& args, std::ostream& out) {
  const ParsedArgs a = ParseArgs(args, {"--out"}, {});
  if (a.help) {
    out << kKeygenHelp;
    return kExitOk;
  }
  if (!a.positional.empty()) {
    throw UsageError("keygen takes no argument " + a.positional.front());
  }
  if (!a.values.count("--out")) throw UsageError("keygen needs --out");
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  // Written before anything is printed: if it throws, no public key is shown for a pair that was
  // not stored.
  WriteSigningKey(a.values.at("--out"), key);
  const std::string publicKey = PublicKeyText(key.publicKey());
  out << "Wrote the signing key to " << a.values.at("--out")
      << " (readable by its owner only; keep it secret and keep a copy)\n"
      << "Public key: " << publicKey << "\n"
      << "Build the updater with -DVELLUMTIDE_UPDATE_KEY=" << publicKey << "\n";
  return kExitOk;
}

// Checks the arguments here and leaves the checks on the published version to
// VerifyPublishedVersion. The line of success is printed only when that call returns; what it
// throws ends as status 1.
int Verify(const std::vector<std::string>& args, std::ostream& out) {
  const ParsedArgs a = ParseArgs(args, {"--version", "--key"}, {});
  if (a.help) {
    out << kVerifyHelp;
    return kExitOk;
  }
  if (a.positional.size() != 1)
    throw UsageError("verify needs exactly one SITE");
  for (const char* required : {"--version", "--key"}) {
    if (!a.values.count(required)) {
      throw UsageError(std::string("verify needs ") + required);
    }
  }
  const auto version = static_cast<std::int32_t>(
      ParseNumber("--version", a.values.at("--version"), 1, INT32_MAX));
  // A malformed key is a usage error with status 2, which lets a script tell a mistyped key from a
  // version that fails its check.
  const auto key = ParsePublicKeyText(a.values.at("--key"));
  if (!key) throw UsageError("--key must be 64 lower-case hex digits");
  // The current time is passed in as an argument, to be held against the signature's expiry.
  const VerifiedVersion v =
      VerifyPublishedVersion(a.positional.front(), version, *key, SecondsNow());
  out << "Version " << version << " verified: " << v.fileCount
      << " files, signed with key " << PublicKeyText(*key)
      << (v.expires ? ", expires " + FormatUtcTime(*v.expires)
                    : std::string(", no expiry"))
      << "\n";
  return kExitOk;
}

// Prints a configuration to out and writes no file. The values are screened first, because they
// become part of nginx's own syntax.
int NginxConfigCommand(const std::vector<std::string>& args,
                       std::ostream& out) {
  const ParsedArgs a = ParseArgs(
      args, {"--site", "--listen", "--server-name", "--reports-port"}, {});
  if (a.help) {
    out << kNginxHelp;
    return kExitOk;
  }
  if (!a.positional.empty()) {
    throw UsageError("nginx-config takes no argument " + a.positional.front());
  }
  if (!a.values.count("--site")) throw UsageError("nginx-config needs --site");
  NginxConfigOptions options;
  // A relative path is completed with the current directory, since nginx will not be run from
  // there. Links are not resolved.
  options.site = std::filesystem::absolute(a.values.at("--site"));
  // Any blank, quote, brace, semicolon, "$" or "#" refuses the value, so --listen takes a single
  // parameter: "443 ssl" is turned down because of its blank.
  for (const char* name : {"--listen", "--server-name"}) {
    // The values go into nginx's syntax unquoted.
    if (a.values.count(name) && a.values.at(name).find_first_of(
                                    " \t\r\n;{}\"'$#") != std::string::npos) {
      throw UsageError(std::string(name) +
                       " holds a character nginx reads "
                       "as syntax");
    }
  }
  // Tested after the path was made absolute, so a blank in the name of the current directory is
  // caught as well, even when --site itself has none.
  if (options.site.string().find_first_of(" \t\r\n;{}\"'$#") !=
      std::string::npos) {
    throw UsageError("the site path holds a character nginx reads as syntax");
  }
  if (a.values.count("--listen")) options.listen = a.values.at("--listen");
  if (a.values.count("--server-name"))
    options.serverName = a.values.at("--server-name");
  if (a.values.count("--reports-port")) {
    // Port 0 is refused here though Serve accepts it: the configuration has to name the port that
    // the reports are passed to.
    options.reportsPort = static_cast<int>(
        ParseNumber("--reports-port", a.values.at("--reports-port"), 1, 65535));
  }
  out << NginxConfig(options);
  return kExitOk;
}

// Finds the folder to read, has it summed up and prints the result as text or JSON. DIR and --site
// exclude each other because both name the folder.
int Reports(const std::vector<std::string>& args, std::ostream& out) {
  const ParsedArgs a = ParseArgs(args, {"--site"}, {"--json"});
  if (a.help) {
    out << kReportsHelp;
    return kExitOk;
  }
  if (a.positional.size() > 1)
    throw UsageError("reports takes at most one DIR");
  if (!a.positional.empty() && a.values.count("--site")) {
    throw UsageError("reports takes either DIR or --site");
  }
  // The default is a relative path, so with neither DIR nor --site the folder is looked for in the
  // current directory.
  std::filesystem::path dir = kReportsFolderName;
  if (!a.positional.empty()) dir = a.positional.front();
  // dir still holds the default name here, as DIR together with --site was refused above. "--site
  // /srv/vellumtide" therefore reads the reports folder below /srv/vellumtide, the one Serve fills
  // by default.
  if (a.values.count("--site")) dir = a.values.at("--site") / dir;
  const ReportSummary summary = SummarizeReports(dir);
  out << (a.values.count("--json") ? SummaryJson(summary)
                                   : SummaryText(summary));
  return kExitOk;
}

// Runs a PublishServer until waitForStop returns. The calling thread only waits; the server
// listens on a thread of its own that Start creates.
int Serve(const std::vector<std::string>& args, std::ostream& out,
          const std::function<void()>& waitForStop) {
  const ParsedArgs a =
      ParseArgs(args, {"--port", "--bind", "--reports", "--reports-limit"},
                {"--reports-only"});
  if (a.help) {
    out << kServeHelp;
    return kExitOk;
  }
  if (a.positional.size() != 1)
    throw UsageError("serve needs exactly one SITE");
  ServeOptions options;
  options.site = a.positional.front();
  if (a.values.count("--port")) {
    // 0 is allowed and asks the server to pick a free port.
    options.port = static_cast<int>(
        ParseNumber("--port", a.values.at("--port"), 0, 65535));
  }
  if (a.values.count("--bind")) options.bind = a.values.at("--bind");
  if (a.values.count("--reports")) options.reports = a.values.at("--reports");
  if (a.values.count("--reports-limit")) {
    // Converts MiB to bytes by a shift of 20 bits: 256 becomes 268435456. The cast to 64 bits
    // comes before the shift, which the largest value needs, since 2^20 MiB are 2^40 bytes.
    options.reportsLimit =
        static_cast<std::uint64_t>(ParseNumber(
            "--reports-limit", a.values.at("--reports-limit"), 1, 1 << 20))
        << 20;
  }
  options.reportsOnly = a.values.count("--reports-only") > 0;
  PublishServer server(options);
  // Returns after the port is bound and throws when SITE is no folder or the port cannot be had,
  // so the line below is not printed for a server that failed to start that way.
  server.Start();
  // Asks the server for the port, because options.port may still be 0. endl flushes, which matters
  // here: the next call blocks, and a script waiting for this line would otherwise not see it in
  // time.
  out << "Serving " << options.site.string() << " on http://" << options.bind
      << ":" << server.port() << "/ (reports to "
      << server.reportsFolder().string() << ")" << std::endl;
  // If this throws, the destructor of server stops it on the way out.
  waitForStop();
  // Waits for the listening thread to end. The destructor calls Stop again, which then finds no
  // thread to join and returns.
  server.Stop();
  return kExitOk;
}

}  // namespace

// The single entry point: it picks the command and maps every outcome to an exit status. Standard
// exceptions are caught here, so command functions can simply throw and need no error output of
// their own.
int RunPublishTool(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const std::function<void()>& waitForStop,
                   std::ostream* progress) {
  try {
    // No arguments give an empty command, which matches none of the names below and reaches the
    // last throw, where it gets a message of its own.
    const std::string command = args.empty() ? "" : args.front();
    // Each command receives args whole, its own name included, which is why ParseArgs starts at
    // index 1.
    if (command == "pack") return Pack(args, out, progress);
    if (command == "serve") return Serve(args, out, waitForStop);
    if (command == "nginx-config") return NginxConfigCommand(args, out);
    if (command == "reports") return Reports(args, out);
    if (command == "keygen") return Keygen(args, out);
    if (command == "verify") return Verify(args, out);
    if (command == "help" || command == "--help" || command == "-h") {
      // Only the first word after "help" counts; further ones are ignored. The topics are matched
      // by hand, so a new command needs a branch here as well as in the dispatch above.
      const std::string topic = args.size() > 1 ? args[1] : "";
      if (topic == "pack") {
        out << kPackHelp;
      } else if (topic == "serve") {
        out << kServeHelp;
      } else if (topic == "nginx-config") {
        out << kNginxHelp;
      } else if (topic == "reports") {
        out << kReportsHelp;
      } else if (topic == "keygen") {
        out << kKeygenHelp;
      } else if (topic == "verify") {
        out << kVerifyHelp;
      } else if (topic == "signature") {
        out << kSignatureHelp;
      } else if (topic.empty()) {
        out << kMainHelp;
      } else {
        throw UsageError("no help for " + topic);
      }
      return kExitOk;
    }
    throw UsageError(
        command.empty()
            ? "no command given (pack, serve, nginx-config, reports, keygen, "
              "verify or help)"
            : "unknown command " + command);
  } catch (const UsageError& e) {
    // The handlers run from the most specific to the most general, as the first that matches wins.
    // This one alone points to --help and returns kExitUsage.
    err << kProgram << ": " << e.what() << " (see " << kProgram << " --help)\n";
    return kExitUsage;
  } catch (const EPackError& e) {
    // Ahead of the general handlers so that the message says it was the packing that failed; the
    // status is the same as theirs.
    err << kProgram << ": packing failed: " << e.what() << "\n";
    return kExitFailed;
  } catch (const Exception& e) {
    err << kProgram << ": " << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    // Catches what the standard library throws, such as a filesystem error or a failed allocation,
    // so that these too end in an error line and status 1 instead of ending the process.
    err << kProgram << ": " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace vellumtide::publish
