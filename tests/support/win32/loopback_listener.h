// A listening socket on a free loopback port (port() 0 when none could be
// had), with Winsock started for its life. For the Windows tests' own
// servers.
#pragma once

// Before windows.h.
#include <winsock2.h>

namespace vellumtide {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  SOCKET socket() const { return socket_; }
  int port() const { return port_; }
  // Ends a wait in accept on another thread.
  void Close();

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
  bool closed_ = false;
};

}  // namespace vellumtide
