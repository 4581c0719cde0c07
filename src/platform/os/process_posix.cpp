#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/invoking_user.h"
#include "lib/platform_lib.h"
#include "lib/spawn_attr.h"
#include "lib/str_helpers.h"
#include "lib/unique_fd.h"

extern char** environ;

namespace vellumtide {

namespace {

using vellumtide::SpawnAttr;

std::vector<std::string> SplitAtBlanks(const std::string& commandLine) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : commandLine) {
    if (c == ' ' || c == '\t') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;  // the working folder
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The order CreateProcess searches an unqualified name in: the running
// program's folder, the working folder, then the search path.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return IsExecutableFile(name) ? name : std::string();
  }
  std::string own = OwnExecutablePath();
  std::size_t slash = own.rfind('/');
  if (slash != std::string::npos) {
    std::string candidate = InFolder(own.substr(0, slash + 1), name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  if (IsExecutableFile(name)) return "./" + name;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const std::string& folder : Split(":", path)) {
    std::string candidate = InFolder(folder, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Nobody waits for a launched program, so a small detached thread collects
// its exit status; no zombie is left while this process lives on.
void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is collected when this process ends.
  }
}

// The user's name, ids, home and shell; false when the user is unknown.
bool LookUpUser(uid_t uid, struct passwd& entry, std::vector<char>& storage) {
  storage.resize(16384);
  struct passwd* found = nullptr;
  return getpwuid_r(uid, &entry, storage.data(), storage.size(), &found) == 0 &&
         found != nullptr;
}

// The environment of a desktop program of user: the account's own values
// and, of desktopEnv, the session's variables only (the last word of a name
// counts).
std::vector<std::string> UserEnvironment(
    const struct passwd& user, const std::vector<std::string>& desktopEnv) {
  std::vector<std::string> env = {std::string("HOME=") + user.pw_dir,
                                  std::string("USER=") + user.pw_name,
                                  std::string("LOGNAME=") + user.pw_name,
                                  std::string("SHELL=") + user.pw_shell,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : kDesktopVariables) {
    const std::string prefix = std::string(name) + "=";
    for (auto it = desktopEnv.rbegin(); it != desktopEnv.rend(); ++it) {
      if (it->starts_with(prefix)) {
        env.push_back(*it);
        break;
      }
    }
  }
  return env;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts path as uid, in the account's groups and with env; true once the
// program runs. Everything is prepared before the fork: the child only
// makes system calls.
bool SpawnAsUser(const std::string& path, std::vector<std::string> args,
                 uid_t uid, const std::vector<std::string>& desktopEnv) {
  struct passwd user;
  std::vector<char> storage;
  if (!LookUpUser(uid, user, storage)) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  std::vector<std::string> env = UserEnvironment(user, desktopEnv);
  std::vector<char*> argv = PointersTo(args);
  std::vector<char*> envp = PointersTo(env);
  const gid_t gid = user.pw_gid;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // Like LaunchProcess: the standard streams only (the report pipe goes
    // at the exec).
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    int error = 0;
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0) {
      error = errno;
    } else if (uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
      error = EPERM;  // the rights must be gone for good
    } else {
      execve(path.c_str(), argv.data(), envp.data());
      error = errno;
    }
    while (write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
  }
  writer.Close();
  int error = 0;
  std::size_t got = 0;
  ReadUpTo(reader.get(), &error, sizeof error, &got);
  if (got != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  ReapLater(pid);
  return true;
}

}  // namespace

bool LaunchGame(const std::string& program,
                const std::vector<std::string>& desktopEnv) {
  const std::optional<uid_t> invoker = PkexecInvoker();
  if (!invoker) return LaunchProcess(program, "");
  try {
    std::vector<std::string> args = SplitAtBlanks(program);
    if (args.empty()) return false;
    const std::string path = FindProgram(args[0]);
    if (path.empty()) return false;
    return SpawnAsUser(path, std::move(args), *invoker, desktopEnv);
  } catch (...) {
    return false;
  }
}

bool LaunchProcess(const std::string& program, const std::string& params) {
  try {
    std::vector<std::string> args = SplitAtBlanks(program + " " + params);
    if (args.empty()) return false;
    std::string path = FindProgram(args[0]);
    if (path.empty()) return false;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return false;
    // Like CreateProcess without inherited handles: the standard streams
    // only.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(),
                    environ) != 0) {
      return false;
    }
    ReapLater(pid);
    return true;
  } catch (...) {
    return false;
  }
}

extern const char PathDelim = '/';

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

std::uintptr_t CurrentThreadHandle() {
  return static_cast<std::uintptr_t>(pthread_self());
}

std::uintptr_t ModuleBase(std::uintptr_t address) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return 0;
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

std::string OwnExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vellumtide
