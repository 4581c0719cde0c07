#include "tools/publish/publish_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "lib/unique_fd.h"
#include "tools/publish/publish_error.h"
#include "tools/publish/site_layout.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// Request text made safe for a log line: control bytes, quotes and bytes
// above 0x7E as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool IsInside(const fs::path& root, const fs::path& target) {
  const std::string r = root.string();
  const std::string t = target.string();
  return t.size() > r.size() && t.starts_with(r) &&
         (r.ends_with('/') || t[r.size()] == '/');
}

enum class PathCheck { kServe, kForbidden, kNotFound };

// Only getversion and the update folder are public; the reports are not.
PathCheck CheckRequestPath(const std::string& path) {
  bool empty = false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string part = path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part.find('\0') != std::string::npos ||
        (!part.empty() && part.front() == '.')) {
      return PathCheck::kForbidden;
    }
    empty = empty || part.empty();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string update = std::string("/") + kUpdateFolderName + "/";
  if (!empty && (path == std::string("/") + kVersionFileName ||
                 path.starts_with(update))) {
    return PathCheck::kServe;
  }
  return PathCheck::kNotFound;
}

std::string ReportFileName(unsigned long sequence) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count() %
                  1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char name[80];
  std::snprintf(
      name, sizeof name, "report-%04d%02d%02d-%02d%02d%02d.%03d-%d-%lu.txt",
      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
      utc.tm_sec, static_cast<int>(ms), getpid(), sequence);
  return name;
}

// SITE, resolved; raises when it is no folder.
fs::path SiteFolder(const fs::path& site) {
  std::error_code ec;
  fs::path canonical = fs::canonical(site, ec);
  if (ec || !fs::is_directory(canonical, ec)) {
    throw EPublishError("site folder not found: " + site.string());
  }
  return canonical;
}

// The reports folder (SITE/reports unless one is given), made when missing.
// A folder given elsewhere in SITE is refused: a static server in front of
// SITE would hand players' logs to anyone.
fs::path ReportsFolder(const fs::path& site, const fs::path& requested) {
  std::error_code ec;
  const fs::path standard = site / kReportsFolderName;
  fs::path reports = requested.empty()
                         ? standard
                         : fs::weakly_canonical(fs::absolute(requested), ec);
  if (!reports.has_filename()) reports = reports.parent_path();
  if (reports != standard && (reports == site || IsInside(site, reports))) {
    throw EPublishError("the reports folder " + reports.string() +
                        " lies inside the site, which is served; choose one "
                        "outside it");
  }
  if (!fs::is_directory(reports, ec)) {
    fs::create_directories(reports, ec);
    // Reports carry players' logs: for the host's eyes only.
    if (!ec) fs::permissions(reports, fs::perms::owner_all, ec);
    if (ec) {
      throw EPublishError("cannot create the reports folder " +
                          reports.string() + ": " + ec.message());
    }
  }
  return reports;
}

std::string RequestLogLine(const httplib::Request& req,
                           const httplib::Response& res) {
  std::string line = req.remote_addr + " \"" + Printable(req.method) + " " +
                     Printable(req.target) + "\" " + std::to_string(res.status);
  if (res.has_header("Content-Length")) {
    line += " " + res.get_header_value("Content-Length");
  }
  return line;
}

// GET of a file of the site, streamed from an open descriptor.
void AnswerSiteGet(const fs::path& site, const httplib::Request& req,
                   httplib::Response& res) {
  switch (CheckRequestPath(req.path)) {
    case PathCheck::kForbidden:
      res.status = 403;
      return;
    case PathCheck::kNotFound:
      res.status = 404;
      return;
    case PathCheck::kServe:
      break;
  }
  std::error_code ec;
  const fs::path file = fs::canonical(site / req.path.substr(1), ec);
  if (ec) {
    res.status = 404;
    return;
  }
  if (!IsInside(site, file)) {
    res.status = 403;
    return;
  }
  auto fd = std::make_shared<UniqueFd>(
      open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd->valid() || fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content_provider(
      static_cast<std::size_t>(st.st_size), "application/octet-stream",
      [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[65536];
        const ssize_t n =
            pread(fd->get(), buffer, std::min(length, sizeof buffer),
                  static_cast<off_t>(offset));
        // A file that shrank under us ends the connection.
        if (n <= 0) return false;
        return sink.write(buffer, static_cast<std::size_t>(n));
      });
}

// The reports folder and the bytes its reports take, against a cap.
class ReportStore {
 public:
  void Open(fs::path folder, std::uint64_t limit) {
    folder_ = std::move(folder);
    limit_ = limit;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code sizeEc;
      if (it->is_regular_file(sizeEc)) used_ += it->file_size(sizeEc);
    }
  }
  const fs::path& folder() const { return folder_; }
  // Takes room for size bytes; false when the cap would be passed.
  bool Reserve(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (used_ + size > limit_) return false;
    used_ += size;
    return true;
  }
  void Release(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= size;
  }
  std::uint64_t used() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
  }
  std::uint64_t limit() const { return limit_; }

 private:
  fs::path folder_;
  std::uint64_t limit_ = 0;
  std::mutex mutex_;
  std::uint64_t used_ = 0;
};

// POST /updatefailed: the body saved whole as a new file in reports.
void AnswerReport(ReportStore& store, std::atomic<unsigned long>& reportCount,
                  const httplib::ContentReader& reader, httplib::Response& res,
                  const std::function<void(const std::string&)>& log) {
  std::string body;
  const bool complete = reader([&body](const char* data, std::size_t size) {
    body.append(data, size);
    return body.size() <= kMaxReportSize;
  });
  if (!complete) {
    // The library has set 413 already when the length was announced.
    res.status = body.size() > kMaxReportSize ? 413 : std::max(res.status, 400);
    return;
  }
  if (!store.Reserve(body.size())) {
    // 507: the host is out of room for reports, not the client at fault.
    res.status = 507;
    res.set_content("reports folder full", "text/plain");
    log("report refused: the reports in " + store.folder().string() + " take " +
        std::to_string(store.used()) + " of " + std::to_string(store.limit()) +
        " bytes");
    return;
  }
  const fs::path target = store.folder() / ReportFileName(++reportCount);
  UniqueFd fd(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  int err = fd.valid() ? WriteAll(fd.get(), body.data(), body.size()) : errno;
  if (fd.valid()) {
    const int closeErr = fd.Close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    unlink(target.c_str());
    store.Release(body.size());
    res.status = 500;
    return;
  }
  res.status = 200;
  res.set_content("OK", "text/plain");
}

using Clock = std::chrono::steady_clock;

int PortOf(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// true when sock is ready for events within wait (never negative). A part of
// a millisecond counts as a whole one: rounded down, a wait would end before
// its time.
bool WaitReady(int sock, short events, Clock::duration wait) {
  if (wait <= Clock::duration::zero()) return false;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  pollfd p{sock, events, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(ms.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// One connection's socket with the deadlines the library's own stream lacks:
// every read of a request must come before the request's deadline, however
// slowly its bytes trickle in.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::duration idle) : sock_(sock), idle_(idle) {}
  void StartRequest(Clock::time_point deadline) { deadline_ = deadline; }

  // Once a read has waited out its time, the connection is done: the
  // library answers such a request with 400 and would read on.
  bool TimedOut() const { return timedOut_; }

  bool is_readable() const override {
    if (!WaitReady(
            sock_, POLLIN,
            std::min<Clock::duration>(idle_, deadline_ - Clock::now()))) {
      timedOut_ = true;
    }
    return !timedOut_;
  }
  bool is_writable() const override { return WaitReady(sock_, POLLOUT, idle_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  using NameCall = int (*)(int, sockaddr*, socklen_t*);
  void Address(NameCall call, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (call(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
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

  int sock_;
  Clock::duration idle_;
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool timedOut_ = false;
};

// Open connections per client address, capped.
class AddressSlots {
 public:
  explicit AddressSlots(int limit) : limit_(limit) {}
  bool Take(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& open = open_[address];
    if (open >= limit_) return false;
    ++open;
    return true;
  }
  void Give(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--open_[address] == 0) open_.erase(address);
  }

 private:
  const int limit_;
  std::mutex mutex_;
  std::map<std::string, int> open_;
};

// The library's server with its connection handling replaced: it runs each
// accepted connection on a worker of its pool, and this takes over there.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer(const ServeOptions& options,
                std::function<void(const std::string&)> log)
      : options_(options),
        slots_(options.connectionsPerAddress),
        log_(std::move(log)) {
    const auto workers = static_cast<std::size_t>(options.workers);
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    set_keep_alive_max_count(100);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    struct Closer {
      int sock;
      ~Closer() {
        shutdown(sock, SHUT_RDWR);
        close(sock);
      }
    } closer{sock};
    // Headers and body leave in separate writes: without this, each answer
    // on a kept-alive connection waits out the client's delayed ACK.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    DeadlineStream stream(sock, options_.idleTimeout);
    std::string address;
    int port = 0;
    stream.get_remote_ip_and_port(address, port);
    if (!slots_.Take(address)) {
      log_(address +
           " refused: " + std::to_string(options_.connectionsPerAddress) +
           " connections open from this address already");
      return false;
    }
    struct Slot {
      AddressSlots& slots;
      const std::string& address;
      ~Slot() { slots.Give(address); }
    } slot{slots_, address};
    const auto setUp = [&](httplib::Request& req) {
      req.remote_addr = address;
      req.remote_port = port;
    };
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!WaitForRequest(sock)) break;
      stream.StartRequest(Clock::now() + options_.requestDeadline);
      bool closed = false;
      if (!process_request(stream, left == 1, closed, setUp) || closed) break;
      if (stream.TimedOut()) break;
    }
    return true;
  }

  // Waits for a request's first byte for up to the idle time, looking up
  // now and then so that Stop is not held up.
  bool WaitForRequest(int sock) const {
    const auto until = Clock::now() + options_.idleTimeout;
    while (svr_sock_ != INVALID_SOCKET) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (WaitReady(
              sock, POLLIN,
              std::min<Clock::duration>(left, std::chrono::milliseconds(100))))
        return true;
    }
    return false;
  }

  const ServeOptions options_;
  AddressSlots slots_;
  std::function<void(const std::string&)> log_;
};

// The bound port; raises when the address cannot be bound.
int BindPort(httplib::Server& server, const ServeOptions& options) {
  int port = -1;
  if (options.port == 0) {
    port = server.bind_to_any_port(options.bind);
  } else {
    port = server.bind_to_port(options.bind, options.port) ? options.port : -1;
  }
  if (port < 0) {
    throw EPublishError("cannot listen on " + options.bind + ":" +
                        std::to_string(options.port) +
                        " (in use, or not an address of this machine)");
  }
  return port;
}

}  // namespace

struct PublishServer::Impl {
  explicit Impl(const ServeOptions& options)
      : log(options.log),
        server(options, [this](const std::string& line) { Log(line); }) {
    if (!log) {
      log = [](const std::string& line) { std::cout << line << std::endl; };
    }
  }
  void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log(line);
  }

  std::mutex logMutex;
  std::function<void(const std::string&)> log;
  GuardedServer server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::atomic<unsigned long> reportCount{0};
  ReportStore reports;
};

PublishServer::PublishServer(ServeOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

PublishServer::~PublishServer() { Stop(); }

void PublishServer::Start() {
  site_ = SiteFolder(options_.site);
  reports_ = ReportsFolder(site_, options_.reports);
  impl_->reports.Open(reports_, options_.reportsLimit);

  httplib::Server& server = impl_->server;
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port and take part of the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxReportSize);
  server.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) {
        impl_->Log(RequestLogLine(req, res));
      });
  server.Get(R"([\s\S]*)",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (options_.reportsOnly) {
                 res.status = 404;
                 return;
               }
               AnswerSiteGet(site_, req, res);
             });
  server.Post(
      "/updatefailed", [this](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        AnswerReport(impl_->reports, impl_->reportCount, reader, res,
                     [this](const std::string& line) { impl_->Log(line); });
      });

  port_ = BindPort(server, options_);
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listenEnded = true;
  });
  // Stop is only heard once the server has begun listening.
  while (!impl_->server.is_running() && !impl_->listenEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PublishServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace vellumtide::publish
