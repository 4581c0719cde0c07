/*
 * Forks and executes a program whose standard streams lead to pipes or to a pseudo-terminal. A
 * reader thread started by the constructor gathers the output, and the waiting methods sleep on a
 * condition variable until the wanted text or the end arrives. The collected text and the end flag
 * are shared under one mutex; the exit status and the input descriptor are not, so those calls
 * belong to one thread. The destructor kills a program not yet reaped, stops the reader and only
 * then closes the descriptors.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "lib/unique_fd.h"
#include "support/wait_until.h"

extern char** environ;

namespace vellumtide {

namespace {

// The longest the reader sleeps before it looks at ended_ again, and so roughly how long the
// destructor may wait for it.
constexpr int kPollMs = 100;

// Builds the variables in a map, so each name occurs once and a change replaces the inherited
// value. Names end at the first '=': "A=b=c" sets A to "b=c". Entries without '=' are dropped.
std::vector<std::string> Environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into texts, which must stay alive and unchanged until execve has used them.
// The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Keeps the descriptor out of started programs; the copies dup2 makes in the child do not carry
// the flag.
void CloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options)
    : terminal_(options.terminal) {
  // A program that ends while the test still writes must not end the test.
  signal(SIGPIPE, SIG_IGN);

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls may run, as the test has threads.
  std::vector<std::string> argTexts{options.program.string()};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = Environment(options.env);
  std::vector<char*> argv = Pointers(argTexts);
  std::vector<char*> envp = Pointers(envTexts);
  const std::string program = options.program.string();
  const std::string dir = options.workingDir.string();

  int childIn = -1;
  int childOut = -1;
  if (terminal_) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    if (openpty(&master, &childIn, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
    CloseOnExec(master);
    CloseOnExec(childIn);
    input_ = master;
    // A second descriptor for the same master lets input_ and output_ be closed separately, as
    // with pipes.
    output_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
    childOut = childIn;
  } else {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    childIn = in[0];
    input_ = in[1];
    output_ = out[0];
    childOut = out[1];
  }

  pid_ = fork();
  if (pid_ == 0) {
    if (terminal_) {
      // Only a session leader without a controlling terminal can take one, so setsid must come
      // before TIOCSCTTY.
      setsid();
      ioctl(childIn, TIOCSCTTY, 0);
    } else {
      // In its own process group the program is not reached by signals sent to the test's group,
      // such as Ctrl-C.
      setpgid(0, 0);
    }
    dup2(childIn, STDIN_FILENO);
    dup2(childOut, STDOUT_FILENO);
    dup2(childOut, STDERR_FILENO);
    // After the fork a failure can only be told by exit status: 126 for the folder, 127 for the
    // program. Both show up in Wait, not as an exception.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held the child's output end, the reader would never see the end of the
  // output. With a terminal both names are one descriptor, closed once.
  close(childIn);
  if (childOut != childIn) close(childOut);
  if (pid_ < 0) {
    close(input_);
    close(output_);
    throw std::runtime_error("fork failed");
  }
  // Started last, since an exception thrown with the thread running would end the whole process.
  reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be killed.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops the reader even when something the program started still holds the output open.
    ended_ = true;
  }
  reader_.join();
  if (input_ >= 0) close(input_);
  close(output_);
}

void ChildProcess::ReadOutput() {
  char chunk[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;
    }
    pollfd event{output_, POLLIN, 0};
    const int ready = poll(&event, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    // Nothing to read yet, or an interrupted poll: go round and look at ended_ again.
    if (ready <= 0) continue;
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // 0 at the end of a pipe; EIO once no one holds the terminal any more.
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    collected_.append(chunk, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::string ChildProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return collected_;
}

std::optional<std::size_t> ChildProcess::WaitForOutput(
    const std::string& text, std::size_t from,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t found = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    // Searches all the text from the offset each time, so a match split over two reads is found.
    // An offset beyond the present end just waits for more.
    if (from <= collected_.size()) found = collected_.find(text, from);
    return found != std::string::npos || ended_;
  });
  if (found == std::string::npos) return std::nullopt;
  return found;
}

bool ChildProcess::WaitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

void ChildProcess::Write(const std::string& bytes) {
  if (input_ >= 0) WriteAll(input_, bytes.data(), bytes.size());
}

void ChildProcess::CloseInput() {
  if (terminal_ || input_ < 0) return;
  close(input_);
  // Makes a later Write do nothing and keeps the destructor from closing the descriptor twice.
  input_ = -1;
}

void ChildProcess::Signal(int signal) {
  if (!status_) kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid gives a child's status only once, so it is kept for later calls.
  if (status_) return status_;
  WaitUntil(
      [this] {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) status_ = status;
        // Also stops on a lasting error, such as no such child; the answer is then nullopt before
        // the time-out.
        return status_ || (done < 0 && errno != EINTR);
      },
      timeout);
  return status_;
}

}  // namespace vellumtide
