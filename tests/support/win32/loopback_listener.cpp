/*
 * Binds with port 0, so the system picks a free port, and reads it back with getsockname; port_
 * stays 0 when a step fails.
 */
#include "support/win32/loopback_listener.h"

namespace vellumtide {

LoopbackListener::LoopbackListener(int backlog) {
  WSADATA data;
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  if (socket_ != INVALID_SOCKET &&
      bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(socket_, backlog) == 0 &&
      getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  Close();
  if (started_) WSACleanup();
}

void LoopbackListener::Close() {
  // The destructor calls this again: closed_ prevents a second closesocket, which could hit a
  // newer socket with the same number.
  if (!closed_ && socket_ != INVALID_SOCKET) closesocket(socket_);
  closed_ = true;
}

}  // namespace vellumtide
