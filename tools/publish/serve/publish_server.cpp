#include "tools/publish/serve/publish_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/serve/connection_guard.h"
#include "tools/publish/serve/report_store.h"
#include "tools/publish/serve/request_path.h"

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

// SITE, resolved; raises when it is no folder.
fs::path SiteFolder(const fs::path& site) {
  std::error_code ec;
  fs::path canonical = fs::canonical(site, ec);
  if (ec || !fs::is_directory(canonical, ec)) {
    throw EPublishError("site folder not found: " + site.string());
  }
  return canonical;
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

// The real path of the open descriptor fd; empty when it cannot be told.
fs::path OpenedPath(int fd) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : path;
}

// GET of a file of the site, streamed from an open descriptor.
void AnswerSiteGet(const fs::path& site, const fs::path& reports,
                   const httplib::Request& req, httplib::Response& res) {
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
  // Checked before anything outside is opened, and again on what was
  // opened: a folder swapped for a link in between is caught.
  if (CheckServedFile(site, reports, file) != PathCheck::kServe) {
    res.status = 403;
    return;
  }
  auto fd = std::make_shared<UniqueFd>(
      open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd->valid()) {
    res.status = 404;
    return;
  }
  if (CheckServedFile(site, reports, OpenedPath(fd->get())) !=
      PathCheck::kServe) {
    res.status = 403;
    return;
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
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

// The body of POST /updatefailed, whole; false, with the status set, when
// it is too long or did not arrive.
bool ReadReport(const httplib::ContentReader& reader, httplib::Response& res,
                std::string& body) {
  const bool complete = reader([&body](const char* data, std::size_t size) {
    body.append(data, size);
    return body.size() <= kMaxReportSize;
  });
  if (!complete) {
    // The library has set 413 already when the length was announced.
    res.status = body.size() > kMaxReportSize ? 413 : std::max(res.status, 400);
  }
  return complete;
}

// POST /updatefailed: the body saved whole as a new report.
void AnswerReport(ReportStore& store, const std::string& body,
                  httplib::Response& res,
                  const std::function<void(const std::string&)>& log) {
  switch (store.Save(body)) {
    case ReportStore::Saved::kFull:
      // 507: the host is out of room for reports, not the client at fault.
      res.status = 507;
      res.set_content("reports folder full", "text/plain");
      log(store.FullLine());
      return;
    case ReportStore::Saved::kFailed:
      res.status = 500;
      return;
    case ReportStore::Saved::kSaved:
      res.status = 200;
      res.set_content("OK", "text/plain");
      return;
  }
}

// POST /updatefailed of a collector that stores elsewhere: the body handed
// on whole under a name of its own. 503 when the store refuses it or too
// many are on their way already: the report is lost either way, and the
// updater never sends one again.
void AnswerStoredReport(const ServeOptions& options, std::atomic<int>& inFlight,
                        const std::string& body, httplib::Response& res,
                        const std::function<void(const std::string&)>& log) {
  struct Taken {
    std::atomic<int>& count;
    ~Taken() { --count; }
  } taken{inFlight};
  if (++inFlight > options.reportsInFlight) {
    res.status = 503;
    log("report refused: " + std::to_string(options.reportsInFlight) +
        " reports are being stored already");
    return;
  }
  const std::string name = UniqueReportName();
  try {
    options.storeReport(name, body);
  } catch (const std::exception& e) {
    res.status = 503;
    log("report not stored: " + std::string(e.what()));
    return;
  }
  res.status = 200;
  res.set_content("OK", "text/plain");
}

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
    DeadlineStream stream(sock, {options_.idleTimeout, options_.responseGrace,
                                 options_.minSendRate});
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
      // Files go out whole: the library would send the range with status
      // 200, which no client reads right.
      req.ranges.clear();
    };
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!WaitForRequest(sock)) break;
      stream.StartRequest(Clock::now() + options_.requestDeadline);
      bool closed = false;
      const bool kept = process_request(stream, left == 1, closed, setUp);
      if (stream.SendTooSlow()) {
        log_(address + " cut off: it read the answer slower than " +
             std::to_string(options_.minSendRate) + " bytes a second");
      }
      if (!kept || closed || stream.TimedOut()) break;
    }
    if (stream.WriteCut()) {
      // Closed with a reset: the kernel would otherwise go on feeding the
      // slow reader from the buffers.
      const linger abort{1, 0};
      setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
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
  std::unique_ptr<ReportStore> reports;
  std::atomic<int> reportsInFlight{0};
};

PublishServer::PublishServer(ServeOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

PublishServer::~PublishServer() { Stop(); }

void PublishServer::Start() {
  if (options_.storeReport && !options_.reportsOnly) {
    throw EPublishError("reports are stored elsewhere by a collector only");
  }
  if (!options_.storeReport || !options_.site.empty()) {
    site_ = SiteFolder(options_.site);
  }
  if (!options_.storeReport) {
    reports_ = OpenReportsFolder(site_, options_.reports);
    std::error_code ec;
    realReports_ = fs::canonical(reports_, ec);
    if (ec) realReports_ = reports_;
    // Collectors behind one load balancer may share the folder.
    impl_->reports = std::make_unique<ReportStore>(
        reports_, options_.reportsLimit, options_.reportsFileLimit,
        options_.reportsOnly ? ReportStore::Names::kUnique
                             : ReportStore::Names::kNumbered);
  }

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
               AnswerSiteGet(site_, realReports_, req, res);
             });
  server.Post(
      "/updatefailed", [this](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        std::string body;
        if (!ReadReport(reader, res, body)) return;
        const auto log = [this](const std::string& line) { impl_->Log(line); };
        if (impl_->reports) {
          AnswerReport(*impl_->reports, body, res, log);
        } else {
          AnswerStoredReport(options_, impl_->reportsInFlight, body, res, log);
        }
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
