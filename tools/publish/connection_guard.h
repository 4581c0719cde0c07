// What keeps one client from holding serve: a connection's socket with
// deadlines the HTTP library's own stream lacks, and a cap on the
// connections one client address keeps open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vellumtide::publish {

using Clock = std::chrono::steady_clock;

// true when sock is ready for events within wait (never negative). A part of
// a millisecond counts as a whole one: rounded down, a wait would end before
// its time.
bool WaitReady(int sock, short events, Clock::duration wait);

// One connection's socket: every read of a request must come before the
// request's deadline, however slowly its bytes trickle in, and no read or
// write waits longer than the idle time. Used by the connection's thread
// only.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::duration idle) : sock_(sock), idle_(idle) {}
  void StartRequest(Clock::time_point deadline) { deadline_ = deadline; }

  // Once a read has waited out its time, the connection is done: the
  // library answers such a request with 400 and would read on.
  bool TimedOut() const { return timedOut_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  Clock::duration idle_;
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool timedOut_ = false;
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
