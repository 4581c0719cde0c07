// ShellExecute on POSIX: the two verbs the hand-off uses, started with
// posix_spawn and never through a shell, so nothing in file or params is
// interpreted beyond the quoting below.
//
// Results follow the Windows shell's numbers so that the caller's log lines
// read the same on every platform:
//   42  started (any value above 32 means success)
//    2  the file (or, for "runas", pkexec) does not exist
//    3  a folder on the way is not a folder
//    5  access refused: not executable, or a folder
//    8  out of memory
//   11  not a program the system can start
//   31  any other failure, and an unknown verb
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/invoking_user.h"
#include "lib/platform_lib.h"
#include "lib/spawn_attr.h"

extern char** environ;

namespace vellumtide {

namespace {

using vellumtide::SpawnAttr;

constexpr std::uint32_t kShellStarted = 42;
constexpr std::uint32_t kShellFileNotFound = 2;
constexpr std::uint32_t kShellPathNotFound = 3;
constexpr std::uint32_t kShellAccessDenied = 5;
constexpr std::uint32_t kShellOutOfMemory = 8;
constexpr std::uint32_t kShellBadFormat = 11;
constexpr std::uint32_t kShellOtherFailure = 31;

std::uint32_t ShellCodeFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kShellFileNotFound;
    case ENOTDIR:
      return kShellPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kShellAccessDenied;
    case ENOMEM:
    case E2BIG:
      return kShellOutOfMemory;
    case ENOEXEC:
      return kShellBadFormat;
    default:
      return kShellOtherFailure;
  }
}

// Blanks and tabs separate arguments; a double quote starts or ends a part in
// which blanks are kept, and is itself dropped ("" gives an empty argument).
// Backslashes are ordinary characters: they are path separators on Windows
// and plain characters in POSIX names.
std::vector<std::string> SplitParams(const std::string& params) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  for (char c : params) {
    if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

// Starts program (a path, or for usePath a name looked up in PATH) with argv
// and does not wait for it. The child gets its own session, so it outlives
// the updater and its terminal, and starts with default signal handling.
std::uint32_t Spawn(const std::string& program,
                    const std::vector<std::string>& args, bool usePath) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttr attr(POSIX_SPAWN_SETSID);
  if (!attr.ok()) return kShellOutOfMemory;

  pid_t pid = 0;
  int rc = usePath ? posix_spawnp(&pid, program.c_str(), nullptr, attr.get(),
                                  argv.data(), environ)
                   : posix_spawn(&pid, program.c_str(), nullptr, attr.get(),
                                 argv.data(), environ);
  return rc == 0 ? kShellStarted : ShellCodeFromErrno(rc);
}

// file as a path the child can find: relative names belong to the working
// folder, never to PATH.
std::string ResolveInWorkingFolder(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  std::vector<char> cwd(4096);
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return "./" + file;
    cwd.resize(cwd.size() * 2);
  }
  return std::string(cwd.data()) + "/" + file;
}

// What posix_spawnp would find for name: an executable file in a folder
// of PATH.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string folders = path;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder =
        end == start ? "." : folders.substr(start, end - start);
    const std::string candidate = folder + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool CanInstallHere() { return access(".", W_OK) == 0 || OnPath("pkexec"); }

std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                           const std::string& params) {
  if (file.empty()) return kShellFileNotFound;
  const std::string path = ResolveInWorkingFolder(file);
  std::vector<std::string> args = SplitParams(params);

  if (verb == "run" || (verb == "runas" && access(".", W_OK) == 0)) {
    args.insert(args.begin(), file);
    return Spawn(path, args, false);
  }
  if (verb != "runas") return kShellOtherFailure;

  // The game folder is not ours to write: ask for the rights through polkit.
  // pkexec only reports a bad program after the prompt, so look first.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ShellCodeFromErrno(errno);
  if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return kShellAccessDenied;
  }
  // pkexec clears the environment; the installer hands these words to the
  // game it starts as this user, and takes nothing else from them.
  for (const char* name : kDesktopVariables) {
    if (const char* value = getenv(name)) {
      args.push_back(std::string(name) + "=" + value);
    }
  }
  args.insert(args.begin(), path);
  args.insert(args.begin(), "pkexec");
  return Spawn("pkexec", args, true);
}

}  // namespace vellumtide
