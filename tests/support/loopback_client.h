// A test's TCP client on loopback that can play any 127.x.y.z address, so
// that one test can be many clients to a server that counts them per
// address.
#pragma once

#include "lib/unique_fd.h"

namespace vellumtide {

// A connection to 127.0.0.1:port made from the loopback address from. With
// receiveBuffer above 0, the socket's receive buffer is set to about that
// before connecting (a client that takes little at a time). Fails the test
// (and gives an unconnected socket) when it cannot connect.
UniqueFd ConnectFrom(int port, const char* from, int receiveBuffer = 0);

}  // namespace vellumtide
