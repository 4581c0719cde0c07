// What keeps one client from holding serve: a connection's socket with
// deadlines the HTTP library's own stream lacks, and a cap on the
// connections one client address keeps open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vellumtide::publish {

using Clock = std::chrono::steady_clock;

// true when sock is ready for events within wait (never negative). A part of
// a millisecond counts as a whole one: rounded down, a wait would end before
// its time.
bool WaitReady(int sock, short events, Clock::duration wait);

// How long a connection may take over its requests and answers.
struct StreamLimits {
  // The longest a read or a write waits for the socket.
  Clock::duration idle;
  // An answer's bytes must leave at minSendRate (bytes per second) on
  // average, counted from its first byte; within responseGrace any number
  // may, so that small answers to slow lines are never cut.
  Clock::duration responseGrace;
  std::uint64_t minSendRate;
};

// One connection's socket: every read of a request must come before the
// request's deadline, however slowly its bytes trickle in; every answer
// must leave at the minimum rate, however slowly the client reads; and no
// read or write waits longer than the idle time. Used by the connection's
// thread only.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, const StreamLimits& limits)
      : sock_(sock), limits_(limits) {}
  // A new request, whose reading must end by deadline, and its answer.
  void StartRequest(Clock::time_point deadline);

  // Once a read or a write has waited out its time, the connection is done:
  // the library answers such a request with 400 and would read on.
  bool TimedOut() const { return timedOut_; }
  // A write waited out its time: what the answer still holds in the
  // socket's buffers is for nobody.
  bool WriteCut() const { return writeCut_; }
  // The answer was cut for leaving below the minimum rate.
  bool SendTooSlow() const { return sendTooSlow_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // When the answer's first `bytes` must have left.
  Clock::time_point SendDeadline(std::uint64_t bytes) const;
  // Waits for room to send until the time for `bytes` is up.
  bool WritableFor(std::uint64_t bytes) const;

  int sock_;
  StreamLimits limits_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> responseStart_;
  std::uint64_t sent_ = 0;
  mutable bool timedOut_ = false;
  mutable bool writeCut_ = false;
  mutable bool sendTooSlow_ = false;
};

// Open connections per client address, capped. Any thread.
class AddressSlots {
 public:
  explicit AddressSlots(int limit) : limit_(limit) {}
  // Takes a slot for address; false when it holds limit already.
  bool Take(const std::string& address);
  void Give(const std::string& address);

 private:
  const int limit_;
  std::mutex mutex_;
  std::map<std::string, int> open_;
};

}  // namespace vellumtide::publish
