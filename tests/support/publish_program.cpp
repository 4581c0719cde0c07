/*
 * Spawns the publish program with both output streams on pipes, collects them in one loop until
 * both close or the time limit passes, then reaps the child. Reading the two together matters: a
 * child blocked on one full pipe would never finish the other.
 */
#include "support/publish_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "lib/unique_fd.h"
#include "support/update_cycle.h"

extern char** environ;

namespace vellumtide {

namespace {

constexpr auto kRunLimit = std::chrono::minutes(2);

}  // namespace

PublishRun RunPublishProgram(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The pipe ends are close-on-exec; the child keeps only the copies that dup2 makes as 1 and 2.
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd errRead(err[0]), errWrite(err[1]);

  const std::string program = PublishBinary().string();
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  // Points into texts, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  // While the parent held a write end, the reads would never see the end of the stream.
  outWrite.Close();
  errWrite.Close();

  PublishRun run;
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    // The 100 ms limit lets a silent child still meet the deadline check.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream is not reported again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a kill open is still above 0, so exitCode stays -1.
  if (open == 0 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace vellumtide
