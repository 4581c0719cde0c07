#include "platform/frontend/terminal_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "lib/exceptions.h"
#include "lib/unique_fd.h"
#include "platform/frontend/guarded.h"

namespace vellumtide {

namespace {

using vellumtide::Guarded;

constexpr long kTickNs = 10'000'000;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// The write end of the running window's signal pipe, for the handler.
volatile sig_atomic_t gStopFd = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (gStopFd >= 0) {
    // A full pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t ignored = write(gStopFd, &byte, 1);
  }
  errno = saved;
}

// Turns the stop signals into a readable pipe for the event loop, and puts
// the previous handlers back when it goes. A signal that the starter told us
// to ignore (nohup, a background job) stays ignored.
class StopSignals {
 public:
  StopSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
    gStopFd = write_.get();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kStopSignalCount; ++i) {
      sigaction(kStopSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) {
        sigaction(kStopSignals[i], &action, nullptr);
      }
    }
    installed_ = true;
  }
  ~StopSignals() {
    if (!installed_) return;
    for (int i = 0; i < kStopSignalCount; ++i) {
      sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    gStopFd = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool ok() const { return installed_; }
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
  struct sigaction previous_[kStopSignalCount] {};
  bool installed_ = false;
};

// Error boxes go to the terminal's printer while it runs. Any thread may
// show one, even while the scope ends, so the hook shares the printer.
class MessageBoxScope {
 public:
  explicit MessageBoxScope(std::shared_ptr<TStatusPrinter> printer) {
    SetMessageBoxHook([printer](const std::string& text,
                                const std::string& caption, unsigned) {
      printer->ShowMessage(caption + ": " + text);
      return kIdOk;
    });
  }
  ~MessageBoxScope() { SetMessageBoxHook(nullptr); }
  MessageBoxScope(const MessageBoxScope&) = delete;
  MessageBoxScope& operator=(const MessageBoxScope&) = delete;
};

bool EnvSet(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0';
}

std::string CannotWatch(int error) {
  return std::string("Cannot watch the terminal: ") + std::strerror(error);
}

TStatusPrinter::TWriter FdWriter(int fd) {
  // A closed output must not stop the update: what cannot be shown is lost.
  return [fd](const std::string& bytes) {
    WriteAll(fd, bytes.data(), bytes.size());
  };
}

}  // namespace

bool TerminalFrontEndWanted() {
  return !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY") &&
         !EnvSet("QT_QPA_PLATFORM");
}

TTerminalWindow::TTerminalWindow(int inFd, int outFd, int errFd,
                                 const UpdateSettings& settings, UpdateEnv& env)
    : inFd_(inFd),
      printer_(std::make_shared<TStatusPrinter>(
          FdWriter(outFd), FdWriter(errFd), isatty(outFd) == 1,
          [outFd] {
            struct winsize size {};
            return ioctl(outFd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
          })),
      form_(std::make_unique<TMainForm>(*this, settings, env)) {}

TTerminalWindow::~TTerminalWindow() = default;

void TTerminalWindow::SetLabel(const std::string& text) {
  printer_->SetLabel(text);
}

void TTerminalWindow::SetProgress(int percent) {
  printer_->SetProgress(percent);
}

void TTerminalWindow::SetButtonCaption(const std::string& caption) {
  printer_->SetButtonCaption(caption);
}

void TTerminalWindow::Close() {
  if (closed_) return;
  closed_ = true;
  Guarded([this] { form_->Closing(); });
}

bool TTerminalWindow::ReadInput() {
  char chunk[256];
  const ssize_t got = read(inFd_, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  for (ssize_t i = 0; i < got && !closed_; ++i) {
    if (chunk[i] == '\n') Guarded([this] { form_->PressButton(); });
  }
  return true;
}

int TTerminalWindow::Run() {
  MessageBoxScope boxes(printer_);
  StopSignals stop;
  UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  itimerspec every{};
  every.it_interval.tv_nsec = kTickNs;
  every.it_value.tv_nsec = kTickNs;
  if (!stop.ok() || !timer.valid() ||
      timerfd_settime(timer.get(), 0, &every, nullptr) != 0) {
    ErrorMessage(CannotWatch(errno));
    return 1;
  }

  printer_->Start();
  Guarded([this] { form_->Activate(); });
  while (!closed_) {
    pollfd events[] = {
        {stop.fd(), POLLIN, 0}, {inFd_, POLLIN, 0}, {timer.get(), POLLIN, 0}};
    if (poll(events, 3, -1) < 0) {
      if (errno == EINTR) continue;
      ErrorMessage(CannotWatch(errno));
      Close();
      printer_->Finish();
      return 1;
    }
    if (events[0].revents != 0) {
      Close();
      break;
    }
    if (events[1].revents != 0 && !ReadInput()) {
      Close();
      break;
    }
    if (!closed_ && (events[2].revents & POLLIN) != 0) {
      // Ticks missed while a step ran long are not made up: like the
      // window's timer, the next step simply comes later.
      std::uint64_t expired = 0;
      [[maybe_unused]] ssize_t ignored =
          read(timer.get(), &expired, sizeof expired);
      Guarded([this] { form_->Tick(); });
    }
  }
  printer_->Finish();
  return 0;
}

int RunUpdateTerminal(const UpdateSettings& settings, UpdateEnv& env) {
  TTerminalWindow window(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, settings,
                         env);
  return window.Run();
}

}  // namespace vellumtide
