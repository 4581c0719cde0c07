/*
 * Opens a TCP connection to a loopback server from a chosen source address, by binding the socket
 * before connecting it.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vellumtide {

UniqueFd ConnectFrom(int port, const char* from, int receiveBuffer) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect because TCP settles its window scaling in the handshake.
  if (receiveBuffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
               sizeof receiveBuffer);
  }
  // The port stays 0, so the system picks a source port for each client.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect from " << from << ": " << errno;
  }
  return fd;
}

}  // namespace vellumtide
