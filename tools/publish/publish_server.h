// Serves an update tree over HTTP for trying updates out: GET of
// "/getversion" and "/update/..." as static files, and POST "/updatefailed",
// each report saved whole as a file of its own. One log line per request.
// Anything else is 404; a path that would leave SITE (".." or any component
// beginning with ".", also percent-encoded, or a link out of SITE) is 403.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vellumtide::publish {

inline constexpr int kDefaultServePort = 8470;
// Longest report accepted; the updater sends about 4 KB.
inline constexpr std::size_t kMaxReportSize = std::size_t{1} << 20;

struct ServeOptions {
  std::filesystem::path site;
  std::string bind = "127.0.0.1";
  int port = kDefaultServePort;   // 0: any free port
  std::filesystem::path reports;  // empty: SITE/reports
  // Receives each log line (no line end); called on the server's threads,
  // one at a time. Empty: standard output.
  std::function<void(const std::string&)> log;
};

class PublishServer {
 public:
  explicit PublishServer(ServeOptions options);
  // Stops a running server.
  ~PublishServer();
  PublishServer(const PublishServer&) = delete;
  PublishServer& operator=(const PublishServer&) = delete;

  // Binds and answers on threads of its own until Stop. Raises EPublishError
  // when SITE is not a folder, the reports folder cannot be made or the
  // address cannot be bound. Call once.
  void Start();
  // Stops answering and waits for the server's threads. Idempotent.
  void Stop();
  // The bound port (meaningful after Start).
  int port() const { return port_; }
  const std::filesystem::path& reportsFolder() const { return reports_; }

 private:
  struct Impl;
  ServeOptions options_;
  std::filesystem::path site_;  // canonical
  std::filesystem::path reports_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::publish
