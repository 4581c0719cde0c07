/*
 * Keeps HTTP clients waiting for the end of a response's headers. One thread accepts connections
 * and gives each its own Trickle thread, which sends lines until the client goes away or the
 * server is destroyed. mutex_ guards stopped_ and threads_, and stopping_ wakes the tricklers out
 * of their pause.
 */
#include "support/header_trickle_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vellumtide {

HeaderTrickleServer::HeaderTrickleServer(std::chrono::milliseconds pause)
    : pause_(pause) {
  listen_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // addr leaves the port at 0, so the system picks a free one at bind and getsockname reads it
  // back into addr.
  if (!listen_.valid() ||
      bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      listen(listen_.get(), 16) != 0 ||
      getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &length) !=
          0) {
    throw std::runtime_error("header trickle server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so a throw above leaves no running thread behind.
  acceptThread_ = std::thread([this] { Accept(); });
}

HeaderTrickleServer::~HeaderTrickleServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  // The accept thread is joined first: after that threads_ can no longer grow, and the loop can
  // walk it without the lock.
  acceptThread_.join();
  for (std::thread& thread : threads_) thread.join();
}

std::string HeaderTrickleServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void HeaderTrickleServer::Accept() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
    }
    pollfd waiting{listen_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop see stopped_ again even when no client connects.
    if (poll(&waiting, 1, 50) != 1) continue;
    const int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, fd] { Trickle(fd); });
  }
}

void HeaderTrickleServer::Trickle(int fd) {
  const UniqueFd connection(fd);
  std::string line = "HTTP/1.1 200 OK\r\n";
  for (int n = 0;; ++n) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end the
    // whole test process.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_.wait_for(lock, pause_, [this] { return stopped_; })) return;
    line = "X-Trickle-" + std::to_string(n) + ": still coming\r\n";
  }
}

}  // namespace vellumtide
