/*
 * Holds the table of the program's commands and derives from it the lookup by name, the list of
 * names and the main manual page. Every function here reads the table through Commands(), so a new
 * entry shows up in all of them without further edits. Entries without a function are manual
 * topics: they can be found and are offered by help, but are left out of the list of runnable
 * names.
 */
#include "tools/publish/cli/command_table.h"

#include <vector>

#include "tools/publish/cli/manual_pages.h"
#include "tools/publish/cli/publish_commands.h"
#include "tools/publish/sign/root_commands.h"
#include "tools/publish/sign/signing_commands.h"

namespace vellumtide::publish {

namespace {

// Its 29 characters also set the indent of the continuation lines, so changing the text moves them
// along.
constexpr std::string_view kHelpSynopsis = "    vellumtide-publish help [";
constexpr std::size_t kPageWidth = 79;

// "help [a | b | ...]" wrapped at the page's width, continued under "[".
std::string HelpSynopsis() {
  const std::string indent(kHelpSynopsis.size(), ' ');
  std::string text;
  std::string line(kHelpSynopsis);
  bool lineEmpty = true;
  const std::span<const Command> commands = Commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string word =
        std::string(commands[i].name) + (i + 1 == commands.size() ? "]" : " |");
    // The 1 is the space in front of the word; a line of exactly 79 characters still fits. A word
    // too long for the page goes on a line of its own, as an empty line is never broken.
    if (!lineEmpty && line.size() + 1 + word.size() > kPageWidth) {
      text += line + "\n";
      line = indent;
      lineEmpty = true;
    }
    line += (lineEmpty ? "" : " ") + word;
    lineEmpty = false;
  }
  return text + line + "\n";
}

}  // namespace

// The table is built on the first call and never changes afterwards, so the span and pointers to
// its entries stay valid until the program exits.
std::span<const Command> Commands() {
  // The order here is the order in the manual and the help line. The first list of options holds
  // those that take a value, the second the plain switches. Nothing ties these lists to the
  // summary text, so a new option has to be added to both.
  static const std::vector<Command> commands = {
      {"pack",
       "    vellumtide-publish pack --game DIR --version N --out SITE "
       "[OPTIONS]\n",
       kPackManual,
       {{"--game", "--version", "--out", "--previous", "--level", "--threads",
         "--sign", "--expires", "--patch-versions"},
        {"--no-current", "--quiet"}},
       PackCommand},
      {"push",
       "    vellumtide-publish push SITE REMOTE [--version N] [--dry-run] "
       "[--quiet]\n"
       "                             [--prune KEEP] [--rclone PROGRAM] "
       "[--force]\n",
       kPushManual,
       {{"--version", "--prune", "--rclone"},
        {"--dry-run", "--quiet", "--force"}},
       PushCommand},
      {"serve",
       "    vellumtide-publish serve SITE [--port PORT] [--bind ADDRESS] "
       "[--reports DIR]\n"
       "                             [--reports-limit MIB] [--reports-files "
       "N]\n"
       "                             [--reports-only]\n"
       "    vellumtide-publish serve --reports-only --reports-to REMOTE "
       "[--port PORT]\n"
       "                             [--bind ADDRESS] [--rclone PROGRAM]\n",
       kServeManual,
       {{"--port", "--bind", "--reports", "--reports-limit", "--reports-files",
         "--reports-to", "--rclone"},
        {"--reports-only"}},
       ServeCommand},
      {"nginx-config",
       "    vellumtide-publish nginx-config --site SITE [--listen L]\n"
       "                             [--server-name NAME] [--reports-port "
       "PORT]\n"
       "    vellumtide-publish nginx-config --collectors HOST:PORT,... "
       "[--listen L]\n"
       "                             [--server-name NAME]\n",
       kNginxConfigManual,
       {{"--site", "--listen", "--server-name", "--reports-port",
         "--collectors"},
        {}},
       NginxConfigCommand},
      {"reports",
       "    vellumtide-publish reports [DIR] [--site SITE] [--json]\n"
       "    vellumtide-publish reports --from REMOTE [--rclone PROGRAM] "
       "[--json]\n",
       kReportsManual,
       {{"--site", "--from", "--rclone"}, {"--json"}},
       ReportsCommand},
      {"keygen",
       "    vellumtide-publish keygen --out KEYFILE\n",
       kKeygenManual,
       {{"--out"}, {}},
       KeygenCommand},
      {"verify",
       "    vellumtide-publish verify SITE --version N --key PUBLIC_KEY\n",
       kVerifyManual,
       {{"--version", "--key"}, {}},
       VerifyCommand},
      {"resign",
       "    vellumtide-publish resign SITE --version N --key KEYFILE "
       "[--expires DAYS]\n",
       kResignManual,
       {{"--version", "--key", "--expires"}, {}},
       ResignCommand},
      {"root-init",
       "    vellumtide-publish root-init --out ROOTFILE --threshold K "
       "--root-keys HEX,...\n"
       "                             --release-keys HEX,... [--version N] "
       "[--expires DAYS]\n",
       kRootInitManual,
       {{"--out", "--threshold", "--root-keys", "--release-keys", "--version",
         "--expires"},
        {}},
       RootInitCommand},
      {"root-sign",
       "    vellumtide-publish root-sign ROOTFILE --key KEYFILE\n",
       kRootSignManual,
       {{"--key"}, {}},
       RootSignCommand},
      {"root-publish",
       "    vellumtide-publish root-publish SITE ROOTFILE\n",
       kRootPublishManual,
       {{}, {}},
       RootPublishCommand},
      {"signature", "", kSignatureManual, {}, nullptr},
      {"patchlist", "", kPatchListManual, {}, nullptr},
  };
  return commands;
}

// Names must match exactly. The result may be a manual topic such as "signature", whose function
// is null, so a caller has to test run before calling it.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string CommandNames() {
  std::string names;
  for (const Command& c : Commands()) {
    if (c.run) names += std::string(c.name) + ", ";
  }
  // Drops the last ", " before " or help" is added. This relies on at least one runnable command;
  // with an empty string the subtraction would wrap around.
  names.resize(names.size() - 2);
  return names + " or help";
}

std::string MainManual() {
  std::string page = kMainManualHead;
  // Topics have an empty summary and add nothing here, but HelpSynopsis still names them, since
  // help can show their pages.
  for (const Command& c : Commands()) page += c.summary;
  return page + HelpSynopsis() + kMainManualTail;
}

}  // namespace vellumtide::publish
