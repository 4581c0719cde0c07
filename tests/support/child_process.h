// A real program run by a test: its input written by the test, its output
// (standard output and error together) collected as it comes, through pipes
// or through a pseudo-terminal whose controlling terminal it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumtide {

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's name
  std::filesystem::path workingDir;
  // Changes to the test's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  // A pseudo-terminal (80 x 24) instead of pipes.
  bool terminal = false;
};

class ChildProcess {
 public:
  // Starts the program; raises std::runtime_error when it cannot.
  explicit ChildProcess(const ChildOptions& options);
  // Kills the program if it still runs and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything written so far (a terminal's output as the terminal got it).
  std::string Output() const;
  // The offset in Output() at which text first appears at or after from;
  // nullopt when it has not appeared within the time-out or the output
  // ended without it.
  std::optional<std::size_t> WaitForOutput(
      const std::string& text, std::size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until every process holding the output has ended (the program and
  // whatever it started without closing it); false after the time-out.
  bool WaitForOutputEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Writes to the program's input.
  void Write(const std::string& bytes);
  // Ends the program's input (pipes only; a terminal stays open).
  void CloseInput();
  void Signal(int signal);
  // The exit status as waitpid gives it; nullopt after the time-out.
  std::optional<int> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void ReadOutput();

  pid_t pid_ = -1;
  int input_ = -1;   // pipe write end, or the terminal's master side
  int output_ = -1;  // pipe read end, or a second master descriptor
  bool terminal_ = false;
  std::optional<int> status_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string collected_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace vellumtide
