/*
 * Takes a command line to an exit status. Dispatch answers the help words itself; otherwise it
 * finds the command, parses the arguments against its options and runs it. Failures travel as
 * exceptions up to RunPublishTool, whose handlers turn them into one line on err and status 1, or
 * 2 for a UsageError.
 */
#include "tools/publish/cli/publish_cli.h"

#include "codec/zlib_buffer.h"
#include "tools/publish/cli/command_table.h"

namespace vellumtide::publish {

namespace {

// "help" alone: the main page; "help TOPIC": that command's or topic's page.
int Help(const std::vector<std::string>& args, std::ostream& out) {
  const std::string topic = args.size() > 1 ? args[1] : "";
  if (topic.empty()) {
    out << MainManual();
    return kExitOk;
  }
  const Command* command = FindCommand(topic);
  if (!command) throw UsageError("no help for " + topic);
  out << command->help;
  return kExitOk;
}

int Dispatch(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, const std::function<void()>& waitForStop,
             std::ostream* progress) {
  const std::string name = args.empty() ? "" : args.front();
  if (name == "help" || name == "--help" || name == "-h") {
    return Help(args, out);
  }
  const Command* command = FindCommand(name);
  // An entry without run has only a help page: "help TOPIC" prints it, but it cannot be run as a
  // command.
  if (!command || !command->run) {
    throw UsageError(name.empty() ? "no command given (" + CommandNames() + ")"
                                  : "unknown command " + name);
  }
  // Parsing comes before the help check, so an unknown option is refused even beside --help.
  const ParsedArgs parsed = ParseArgs(args, command->options);
  if (parsed.help) {
    out << command->help;
    return kExitOk;
  }
  return command->run({parsed, out, err, waitForStop, progress});
}

}  // namespace

int RunPublishTool(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const std::function<void()>& waitForStop,
                   std::ostream* progress) {
  // UsageError derives from Exception, so its handler has to stand before that one, or a bad
  // command line would end with status 1.
  try {
    return Dispatch(args, out, err, waitForStop, progress);
  } catch (const UsageError& e) {
    err << kProgramName << ": " << e.what() << " (see " << kProgramName
        << " --help)\n";
    return kExitUsage;
  } catch (const EPackError& e) {
    err << kProgramName << ": packing failed: " << e.what() << "\n";
    return kExitFailed;
  } catch (const Exception& e) {
    err << kProgramName << ": " << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    err << kProgramName << ": " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace vellumtide::publish
