/*
 * Runs an HTTP server inside the test process and records what clients send it. A listener thread
 * accepts connections and ConnectionQueue gives each a thread of its own, on which Dispatch
 * records the request, wakes waiting tests and looks for an answer. mutex_ guards the record, the
 * routes, the folders and the flags; changed_ signals new requests as well as changes of the
 * flags. Shutting down depends on order: stalled handlers must wake and open connections must be
 * cut before the listener can be joined.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/wait_until.h"

// The server library is not built with ThreadSanitizer: its inlined fast
// path past a function-local static (the request-line regex) hides the
// synchronisation from the sanitizer, which then reports the library's
// memcpy/memcmp on that static as races between server threads. Accesses made
// by uninstrumented code are left out; our own code stays fully checked.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace vellumtide {

namespace {

// Reads a query parameter as a decimal number. Missing, empty, non-digit or overlong text gives
// the fallback; the limit of 12 digits keeps stoull from overflowing.
std::size_t ParamOr(const httplib::Request& req, const std::string& name,
                    std::size_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      text.size() > 12) {
    return fallback;
  }
  return static_cast<std::size_t>(std::stoull(text));
}

// Writes up to `length` bytes of the pattern from `offset`, in pieces that
// keep the server's buffer small.
bool WritePattern(httplib::DataSink& sink, std::size_t offset,
                  std::size_t length) {
  // A call may write less than was asked for: the library calls the provider again with a higher
  // offset until the promised length is sent. The default /large body of 1048576 bytes thus takes
  // 16 calls.
  constexpr std::size_t kPiece = 65536;
  std::string piece(std::min(length, kPiece), '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) {
    piece[i] = TestServer::PatternByte(offset + i);
  }
  return sink.write(piece.data(), piece.size());
}

// Compares whole components, split at both kinds of slash: "a/../b" is caught, while "a..b" passes
// as an ordinary name.
bool HasDotDot(const std::string& relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool RecordedRequest::HasHeader(const std::string& name) const {
  return headers.find(name) != headers.end();
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// One thread per accepted connection, so a stalling handler never keeps
// another connection waiting; counts the connections as they come.
class TestServer::ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(TestServer& owner) : owner_(owner) {}

  void enqueue(std::function<void()> fn) override {
    {
      // This lock ends before threadsMutex_ is taken, so the two are not held together.
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      ++owner_.connections_;
    }
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.emplace_back(std::move(fn));
  }

  // The library calls this when its listening loop ends. The threads are swapped out first, so
  // that the joins run without the lock; each join lasts until that connection's handler has
  // returned.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  TestServer& owner_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

char TestServer::PatternByte(std::uint64_t index) {
  // index * 31 alone would repeat every 256 bytes; the second term adds 1 for each further 4096.
  // Byte 0 is 0, byte 4096 is 1 and byte 16384 is 4, so a block moved by 16 KiB differs. The whole
  // pattern repeats after 1 MiB.
  return static_cast<char>((index * 31 + (index >> 12)) & 0xFF);
}

std::string TestServer::PatternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = PatternByte(i);
  return body;
}

std::string TestServer::StatusBody(int code) {
  return "answer with status " + std::to_string(code);
}

TestServer::TestServer() {
  // The library takes ownership of the queue and asks for it when listening starts, so this must
  // be set before listen_after_bind.
  server_.new_task_queue = [this] { return new ConnectionQueue(*this); };
  // Keep connections open as long as a client wants, so reuse shows in
  // ConnectionCount().
  server_.set_keep_alive_max_count(100000);
  // The library sees one catch-all handler per method. Tests' routes are looked up in our own maps
  // under mutex_, which is what lets them be added while the server runs. HEAD requests arrive
  // through the Get registration.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Delete(".*", dispatch);

  // Binding here, before the thread starts, makes the port known to url() and turns a failure into
  // an exception in the test's own thread.
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  if (!WaitUntil([this] { return server_.is_running(); })) {
    server_.stop();
    listener_.join();
    throw std::runtime_error("test server: does not listen");
  }
}

TestServer::~TestServer() {
  {
    // The flag changes under the mutex, so a handler that has just tested it and is about to wait
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  DropConnections();
  // The listening loop joins the connection threads before it returns, so this would block if a
  // handler still slept or a connection were still open.
  listener_.join();
}

void TestServer::DropConnections() {
  // An idle kept-alive connection would hold its thread for the server
  // library's keep-alive time-out; the server's own sockets are the ones
  // whose local port is ours.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int fd = std::stoi(name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Descriptors that are not sockets fail in getsockname. A client socket in this same process
    // has our port as its peer, not as its local port, so it is left alone. The match is shut down
    // and not closed, since the descriptor still belongs to the library's thread.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        len != sizeof addr || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port_) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
}

std::string TestServer::hostPort() const {
  return host_ + ":" + std::to_string(port_);
}

std::string TestServer::url(const std::string& path) const {
  return "http://" + hostPort() + path;
}

void TestServer::Get(const std::string& path,
                     httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second handler for the same path replaces the first.
  getRoutes_[path] = std::move(handler);
}

void TestServer::Post(const std::string& path,
                      httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  postRoutes_[path] = std::move(handler);
}

void TestServer::ServeFolder(const std::filesystem::path& dir,
                             const std::string& urlPrefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.push_back({urlPrefix, dir});
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

int TestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool TestServer::WaitForRequests(std::size_t count,
                                 std::chrono::milliseconds timeout) {
  return WaitForRequests(
      [count](const std::vector<RecordedRequest>& requests) {
        return requests.size() >= count;
      },
      timeout);
}

bool TestServer::WaitForRequests(
    const std::function<bool(const std::vector<RecordedRequest>&)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // done runs with mutex_ held, so it must not call Requests() or another method that locks. It is
  // tested before the first wait, so requests that came earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

void TestServer::OpenGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing sets this back, so the gate stays open for the life of the server.
    gateOpen_ = true;
  }
  changed_.notify_all();
}

bool TestServer::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the value of the predicate: true means stopping, which is turned into false
  // here.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void TestServer::WaitForGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  // stopping_ counts as well, or a held request would keep the destructor waiting.
  changed_.wait(lock, [&] { return gateOpen_ || stopping_; });
}

void TestServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  httplib::Server::Handler custom;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordedRequest record{req.method,      req.target,     req.path,
                           req.headers,     req.body,       req.files,
                           req.remote_addr, req.remote_port};
    // The server library files the peer's address among the headers.
    for (const char* name :
         {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
      record.headers.erase(name);
    }
    requests_.push_back(std::move(record));
    // Only POST has a map of its own; HEAD, PUT and DELETE are looked up among the Get handlers.
    const auto& routes = req.method == "POST" ? postRoutes_ : getRoutes_;
    auto it = routes.find(req.path);
    // The handler is copied under the lock and run after it is released. A stalling handler thus
    // blocks no other request, and a handler may itself call methods that lock mutex_.
    if (it != routes.end()) custom = it->second;
  }
  changed_.notify_all();
  if (custom) {
    custom(req, res);
    return;
  }
  if (BuiltIn(req, res) || FromFolder(req, res)) return;
  res.status = 404;
  res.set_content(kNotFoundPage, "text/html");
}

// Returns false for a request that is not its own, and Dispatch then tries the folders. /status/
// and /hold stand before the checks of the method because they answer whatever the method is.
bool TestServer::BuiltIn(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path.rfind("/status/", 0) == 0) {
    // The prefix is 8 characters long, so "/status/404" leaves "404". An empty, longer or
    // non-numeric rest is not claimed.
    const std::string digits = path.substr(8);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int status = std::stoi(digits);
    res.status = status;
    // These answers have no body; bytes sent anyway would be read as the
    // start of the next answer on the connection.
    if (status >= 200 && status != 204 && status != 304) {
      res.set_content(StatusBody(status), "text/plain");
    }
    return true;
  }
  if (path == "/hold") {
    WaitForGate();
    res.set_content(kHeldBody, "text/plain");
    return true;
  }
  if (req.method == "POST") {
    if (path == "/echo") {
      res.set_content(req.body, "application/octet-stream");
      return true;
    }
    return false;
  }
  if (req.method != "GET" && req.method != "HEAD") return false;

  if (path == "/plain") {
    res.set_content(kPlainBody, "text/plain");
  } else if (path == "/large") {
    const std::size_t size = ParamOr(req, "size", 1048576);
    res.set_content_provider(
        size, "application/octet-stream",
        [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return WritePattern(sink, offset, length);
        });
  } else if (path == "/notfound") {
    res.status = 404;
    res.set_content(kNotFoundPage, "text/html");
  } else if (path == "/redirect") {
    res.set_redirect(req.has_param("to") ? req.get_param_value("to")
                                         : std::string("/plain"));
  } else if (path == "/redirect-loop") {
    res.set_redirect("/redirect-loop");
  } else if (path == "/cut") {
    const std::size_t size = ParamOr(req, "size", 65536);
    // send is capped at size. With the defaults the first call writes 1000 of the promised 65536
    // bytes, and the second, at offset 1000, returns false. The provider runs after this method
    // has returned, so it holds its own copy of send.
    const std::size_t send = std::min(ParamOr(req, "send", 1000), size);
    // Returning false makes the server drop the connection mid-body.
    res.set_content_provider(
        size, "application/octet-stream",
        [send](std::size_t offset, std::size_t length,
               httplib::DataSink& sink) {
          if (offset >= send) return false;
          return WritePattern(sink, offset, std::min(length, send - offset));
        });
  } else if (path == "/slow") {
    const std::size_t size = ParamOr(req, "size", 65536);
    // At least 1, because a piece of 0 bytes would never move the offset on. The defaults give 16
    // pieces with 15 pauses of 20 ms, about 300 ms in all.
    const std::size_t chunk =
        std::max<std::size_t>(ParamOr(req, "chunk", 4096), 1);
    const auto delay = std::chrono::milliseconds(ParamOr(req, "delay", 20));
    res.set_content_provider(
        size, "application/octet-stream",
        [this, chunk, delay](std::size_t offset, std::size_t length,
                             httplib::DataSink& sink) {
          // The first piece goes out without a pause; when the server stops, false ends the body
          // early.
          if (offset > 0 && !SleepUnlessStopping(delay)) return false;
          return WritePattern(sink, offset, std::min(length, chunk));
        });
  } else if (path == "/stall") {
    const std::size_t send = ParamOr(req, "send", 0);
    // One byte more is promised than is sent, so the client keeps waiting for it. With send=0 it
    // gets the headers and then nothing.
    res.set_content_provider(
        send + 1, "application/octet-stream",
        [this, send](std::size_t offset, std::size_t length,
                     httplib::DataSink& sink) {
          if (offset < send) {
            return WritePattern(sink, offset, std::min(length, send - offset));
          }
          SleepUnlessStopping(std::chrono::hours(1));
          return false;
        });
  } else if (path == "/stall-headers") {
    // The library writes the headers only after the handler returns, so the client sees nothing
    // during this sleep.
    SleepUnlessStopping(std::chrono::hours(1));
    res.status = 503;
  } else {
    return false;
  }
  return true;
}

bool TestServer::FromFolder(const httplib::Request& req,
                            httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::vector<Folder> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so that files are read without holding up other requests.
    folders = folders_;
  }
  for (const Folder& folder : folders) {
    // Folders are tried in the order they were added. A file missing from one is looked for in the
    // next, so the first folder that has it wins.
    if (req.path.rfind(folder.prefix, 0) != 0) continue;
    const std::string relative = req.path.substr(folder.prefix.size());
    // Returns at once and does not go on to the next folder, so Dispatch answers with the 404
    // page.
    if (relative.empty() || HasDotDot(relative)) return false;
    const std::filesystem::path file = folder.dir / relative;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    res.set_content(content, "application/octet-stream");
    return true;
  }
  return false;
}

}  // namespace vellumtide
