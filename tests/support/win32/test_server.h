// The loopback HTTP/1.1 test server of the Windows tests, over Winsock: the
// built-in routes of the Linux test server (support/test_server.h) that the
// transfer tests use, under the same names and with the same bodies.
// Connections are kept alive and counted.
//   GET /large [size=1048576]          200, PatternBody(size)
//   GET /cut [size=65536, send=1000]   Content-Length size, closes after
//                                      `send` bytes
//   GET /slow [size=65536, chunk=4096, delay=20]
//                                      `chunk` bytes, then `delay` ms, ...
//   GET /stall [send=0]                Content-Length send+1, `send` bytes,
//                                      then nothing until the server stops
//   GET /status/<code>                 that status, body StatusBody(code)
//   GET /hold                          waits until OpenGate() (or the
//                                      server stops), then 200 kHeldBody
//   anything else                      404
#pragma once

// Before windows.h.
#include <winsock2.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/win32/loopback_listener.h"

namespace vellumtide {

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  static constexpr const char* kHeldBody = "released";

  std::string url(const std::string& path) const;
  int ConnectionCount() const;
  void OpenGate();

  static char PatternByte(std::uint64_t index);
  static std::string PatternBody(std::size_t size);
  static std::string StatusBody(int code);

 private:
  void Accept();
  void Serve(SOCKET client);
  // Answers one request; false when the connection is to be closed.
  bool Answer(SOCKET client, const std::string& target);
  // Sleeps ms unless the server stops first; false when it stops.
  bool SleepUnlessStopping(std::uint32_t ms);

  LoopbackListener listener_{SOMAXCONN};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool gateOpen_ = false;
  int connections_ = 0;
  std::vector<SOCKET> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vellumtide
