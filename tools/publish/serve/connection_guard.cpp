/*
 * Limits how long a client can hold a connection and how many its address can have open.
 * DeadlineStream passes each wait through WaitReady, bounded by the idle time and by the request's
 * deadline for reads or the minimum send rate for writes. StartRequest must be called for each
 * request, as it sets the deadline and resets the answer's clock and byte count. It leaves
 * timedOut_ alone, so after one time-out later reads fail too.
 */
#include "tools/publish/serve/connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vellumtide::publish {

namespace {

int PortOf(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// call is getpeername or getsockname, which share a signature. If it fails, ip stays empty and
// port 0.
void Address(int sock, NameCall call, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (call(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(
                &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(
                &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  inet_ntop(addr.ss_family, raw, text, sizeof text);
  ip = text;
  port = PortOf(addr);
}

}  // namespace

bool WaitReady(int sock, short events, Clock::duration wait) {
  // Time already used up fails even when the socket is ready. It also keeps a negative time from
  // poll, which would wait without end.
  if (wait <= Clock::duration::zero()) return false;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  pollfd p{sock, events, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(ms.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void DeadlineStream::StartRequest(Clock::time_point deadline) {
  deadline_ = deadline;
  responseStart_.reset();
  sent_ = 0;
}

bool DeadlineStream::is_readable() const {
  if (!WaitReady(
          sock_, POLLIN,
          std::min<Clock::duration>(limits_.idle, deadline_ - Clock::now()))) {
    timedOut_ = true;
  }
  return !timedOut_;
}

Clock::time_point DeadlineStream::SendDeadline(std::uint64_t bytes) const {
  const Clock::time_point start = responseStart_.value_or(Clock::now());
  // A rate of 0 switches the rate limit off; the idle time still applies.
  if (limits_.minSendRate == 0) return Clock::time_point::max();
  const auto atRate = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) /
                                    static_cast<double>(limits_.minSendRate)));
  // The larger of the two counts, not their sum: at 1000 bytes per second with 5 seconds of grace,
  // 2000 bytes have 5 seconds and 20000 have 20.
  return start + std::max(limits_.responseGrace, atRate);
}

bool DeadlineStream::WritableFor(std::uint64_t bytes) const {
  const Clock::time_point now = Clock::now();
  const Clock::duration left = SendDeadline(bytes) - now;
  if (WaitReady(sock_, POLLOUT, std::min(limits_.idle, left))) return true;
  timedOut_ = true;
  writeCut_ = true;
  // The idle time alone would have given up at the same moment.
  sendTooSlow_ = left < limits_.idle;
  return false;
}

bool DeadlineStream::is_writable() const { return WritableFor(sent_); }

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (!is_readable()) return -1;
  ssize_t n;
  do {
    n = recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  // The clock starts with the first write, so time spent preparing the answer is not held against
  // the client.
  if (!responseStart_) responseStart_ = Clock::now();
  if (!WritableFor(sent_ + size)) return -1;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    n = send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // send may take only part of size, so only what it took is counted.
  if (n > 0) sent_ += static_cast<std::uint64_t>(n);
  return n;
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  Address(sock_, getpeername, ip, port);
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  Address(sock_, getsockname, ip, port);
}

bool AddressSlots::Take(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& open = open_[address];
  if (open >= limit_) return false;
  ++open;
  return true;
}

void AddressSlots::Give(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropping the entry at 0 keeps the map to addresses with open connections. Each Give must match
  // a Take that returned true.
  if (--open_[address] == 0) open_.erase(address);
}

}  // namespace vellumtide::publish
