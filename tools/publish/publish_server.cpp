#include "tools/publish/publish_server.h"

#include <fcntl.h>
#include <httplib.h>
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
#include <mutex>
#include <thread>

#include "platform/os/unique_fd.h"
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
fs::path ReportsFolder(const fs::path& site, const fs::path& requested) {
  std::error_code ec;
  fs::path reports = requested.empty() ? site / kReportsFolderName
                                       : fs::absolute(requested, ec);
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
      open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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

// POST /updatefailed: the body saved whole as a new file in reports.
void AnswerReport(const fs::path& reports,
                  std::atomic<unsigned long>& reportCount,
                  const httplib::ContentReader& reader,
                  httplib::Response& res) {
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
  const fs::path target = reports / ReportFileName(++reportCount);
  UniqueFd fd(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  int err = fd.valid() ? WriteAll(fd.get(), body.data(), body.size()) : errno;
  if (fd.valid()) {
    const int closeErr = fd.Close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    unlink(target.c_str());
    res.status = 500;
    return;
  }
  res.status = 200;
  res.set_content("OK", "text/plain");
}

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
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::mutex logMutex;
  std::atomic<unsigned long> reportCount{0};
};

PublishServer::PublishServer(ServeOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

PublishServer::~PublishServer() { Stop(); }

void PublishServer::Start() {
  site_ = SiteFolder(options_.site);
  reports_ = ReportsFolder(site_, options_.reports);

  httplib::Server& server = impl_->server;
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port and take part of the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxReportSize);
  auto log = options_.log;
  if (!log) {
    log = [](const std::string& line) { std::cout << line << std::endl; };
  }
  server.set_logger(
      [this, log](const httplib::Request& req, const httplib::Response& res) {
        const std::string line = RequestLogLine(req, res);
        std::lock_guard<std::mutex> lock(impl_->logMutex);
        log(line);
      });
  server.Get(R"([\s\S]*)",
             [this](const httplib::Request& req, httplib::Response& res) {
               AnswerSiteGet(site_, req, res);
             });
  server.Post("/updatefailed",
              [this](const httplib::Request&, httplib::Response& res,
                     const httplib::ContentReader& reader) {
                AnswerReport(reports_, impl_->reportCount, reader, res);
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
