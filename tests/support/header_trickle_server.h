// A loopback server whose answers never finish their headers: to every
// connection it sends a status line and then one header line every pause,
// until it is destroyed. cpp-httplib sends a response's headers at once, so
// this trickle needs a server of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.h"

namespace vellumtide {

class HeaderTrickleServer {
 public:
  explicit HeaderTrickleServer(std::chrono::milliseconds pause);
  ~HeaderTrickleServer();
  HeaderTrickleServer(const HeaderTrickleServer&) = delete;
  HeaderTrickleServer& operator=(const HeaderTrickleServer&) = delete;

  // "127.0.0.1:<port>".
  std::string hostPort() const;

 private:
  void Accept();
  void Trickle(int fd);

  const std::chrono::milliseconds pause_;
  UniqueFd listen_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace vellumtide
