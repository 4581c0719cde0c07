#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "platform/os/spawn_attr.h"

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

}  // namespace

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
