/*
 * Starts a program with its output and error on two pipes, collects both until they end, then
 * reaps it. Pipes, spawn actions and the child are held by owning objects, so an exception, also
 * one from onErrLine, closes the pipes and kills the child.
 */
#include "tools/publish/common/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"

extern char** environ;

namespace vellumtide::publish {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC keeps the pipe ends themselves out of the child; it gets only the dup2 copies on its
// standard output and error, which do not carry the flag.
Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw EPublishError(std::string("cannot make a pipe: ") + strerror(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child until it is waited for: killed and reaped if this ends early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Returns the exit status, or -1 if a signal ended the child. Call it once only: with pid_ at
  // -1, waitpid would wait for any child.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may belong to another process, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::function<void(const std::string&)>& onErrLine,
                     const std::vector<std::string>& env) {
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(),
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(),
                                   STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Secrets go to the child this way: never in its argv, which any user can
  // read in /proc.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so "PATH=" is not taken for the start of "PATHS=x".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) {
          return mine.starts_with(name);
        })) {
      envp.push_back(*e);
    }
  }
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno. argv must hold at least the
  // program.
  if (const int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr,
                                  args.data(), envp.data())) {
    throw EPublishError("cannot run " + argv[0] + ": " + strerror(rc));
  }
  Child child(pid);
  // While this process held a write end, the read end would never report end of file and the loop
  // below would not finish.
  out.write = UniqueFd();
  err.write = UniqueFd();

  ChildResult result;
  std::size_t errLineStart = 0;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are read in turn as data comes; draining one first could block a child that has
  // filled the other.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw EPublishError(std::string("cannot read from ") + argv[0] + ": " +
                          strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores a negative descriptor, so the ended stream is left out from now on.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
    if (!onErrLine) continue;
    // A line may arrive in pieces: after "ab\ncd", "ab" is passed on, errLineStart becomes 3, and
    // "cd" waits for its newline.
    for (std::size_t nl;
         (nl = result.err.find('\n', errLineStart)) != std::string::npos;
         errLineStart = nl + 1) {
      onErrLine(result.err.substr(errLineStart, nl - errLineStart));
    }
  }
  result.exitCode = child.Wait();
  return result;
}

}  // namespace vellumtide::publish
