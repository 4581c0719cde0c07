// A loopback HTTP/1.1 server for tests, over cpp-httplib.
//
// Listens on 127.0.0.1 with an ephemeral port from construction until
// destruction. Every request is recorded (method, target, headers, body) and
// every accepted TCP connection is counted. Routes are looked up in this
// order: handlers added with Get/Post, the built-in routes below, served
// folders, then a 404 with kNotFoundPage. Routes and folders may be added at
// any time from any thread; handlers run on the server's connection threads.
//
// Built-in routes (query parameters in brackets, with their defaults):
//   GET  /plain                          200, kPlainBody
//   GET  /large [size=1048576]           200, PatternBody(size), streamed
//   GET  /notfound (or any unknown path) 404, kNotFoundPage
//   GET  /redirect [to=/plain]           302 to `to`
//   GET  /redirect-loop                  302 to itself
//   GET  /cut [size=65536, send=1000]    Content-Length size, closes after
//                                        `send` bytes of PatternBody
//   GET  /slow [size=65536, chunk=4096, delay=20]
//                                        PatternBody(size), `chunk` bytes
//                                        then `delay` ms, and so on
//   GET  /stall [send=0]                 headers with Content-Length send+1,
//                                        `send` bytes, then nothing until the
//                                        server stops
//   GET  /stall-headers                  nothing at all until the server stops
//   any  /status/<code>                  that status, body StatusBody(code)
//                                        (none for 1xx, 204 and 304)
//   POST /echo                           200, the request body
//   any  /hold                           waits until OpenGate() (or the
//                                        server stops), then 200 kHeldBody
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumtide {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  httplib::Headers headers;
  std::string body;  // empty for multipart bodies: their parts are in files
  httplib::MultipartFormDataMap files;
  std::string remoteAddr;
  int remotePort = -1;

  bool HasHeader(const std::string& name) const;
  // The first value of the header (names compare case-insensitively), ""
  // when absent.
  std::string Header(const std::string& name) const;
};

class TestServer {
 public:
  static constexpr const char* kPlainBody = "Hello from the test server";
  static constexpr const char* kNotFoundPage =
      "<html><body>404: no such page here</body></html>";
  static constexpr const char* kHeldBody = "released";

  // The bytes /large, /cut, /slow and /stall send: a fixed pattern in which a
  // moved or repeated 16 KiB block shows.
  static char PatternByte(std::uint64_t index);
  static std::string PatternBody(std::size_t size);
  static std::string StatusBody(int code);

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostPort() const;
  // "http://127.0.0.1:<port>" + path (path starts with "/").
  std::string url(const std::string& path) const;

  // Exact path matches (the query is not part of the match).
  void Get(const std::string& path, httplib::Server::Handler handler);
  void Post(const std::string& path, httplib::Server::Handler handler);
  // GETs below urlPrefix (which starts and ends with "/") are answered with
  // the files of dir; names with ".." components are refused with a 404.
  void ServeFolder(const std::filesystem::path& dir,
                   const std::string& urlPrefix = "/");

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Accepted TCP connections so far.
  int ConnectionCount() const;
  // True once at least count requests have been recorded (they are recorded
  // before their handler runs); false after the time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  // True once done holds for the requests recorded so far (checked at every
  // new one); false after the time-out.
  bool WaitForRequests(
      const std::function<bool(const std::vector<RecordedRequest>&)>& done,
      std::chrono::milliseconds timeout);

  // Lets every held and every later /hold request answer.
  void OpenGate();
  // Sleeps for d or until the server stops; true when the full time passed.
  // For handlers that stall.
  bool SleepUnlessStopping(std::chrono::milliseconds d);

 private:
  class ConnectionQueue;
  struct Folder {
    std::string prefix;
    std::filesystem::path dir;
  };

  void Dispatch(const httplib::Request& req, httplib::Response& res);
  bool BuiltIn(const httplib::Request& req, httplib::Response& res);
  bool FromFolder(const httplib::Request& req, httplib::Response& res);
  void WaitForGate();
  void DropConnections();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  httplib::Server server_;
  std::thread listener_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool gateOpen_ = false;
  int connections_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, httplib::Server::Handler> getRoutes_;
  std::map<std::string, httplib::Server::Handler> postRoutes_;
  std::vector<Folder> folders_;
};

}  // namespace vellumtide
