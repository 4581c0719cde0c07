// Serves an update tree over HTTP: GET of "/getversion" and "/update/..." as
// static files (regular files only, whole: Range is ignored), and POST
// "/updatefailed", each report saved whole as a file of its own. One log
// line per request. Anything else is 404; a path that would leave SITE (".."
// or any component beginning with ".", also percent-encoded) or a file that
// resolves outside SITE or into the reports folder (through a link) is 403.
// No client can hold it for long: each request has a deadline for its
// headers and body, each answer a minimum send rate, each client address a
// cap on open connections, and the stored reports caps on their number and
// the room they take. As a collector of reports (reportsOnly), the names it
// gives reports are its own among any number of copies, and with
// storeReport set it keeps nothing locally.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vellumtide::publish {

inline constexpr int kDefaultServePort = 8470;
// Longest report accepted; the updater sends about 4 KB.
inline constexpr std::size_t kMaxReportSize = std::size_t{1} << 20;
// Room the stored reports may take on disk (their allocated blocks), and how
// many there may be; past either, new ones are refused.
inline constexpr std::uint64_t kDefaultReportsLimit = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kDefaultReportsFileLimit = 65536;

struct ServeOptions {
  std::filesystem::path site;  // may be empty with storeReport
  std::string bind = "127.0.0.1";
  int port = kDefaultServePort;   // 0: any free port
  std::filesystem::path reports;  // empty: SITE/reports; never else in SITE
  bool reportsOnly = false;       // answer POST /updatefailed only
  // With reportsOnly: each report is handed here, under a name no other
  // copy of the collector picks, instead of being saved in a folder (none
  // is made). It raises to refuse the report, which the player is answered
  // 503; it must then have stored nothing under that name. Called on the
  // server's threads, at most reportsInFlight at a time; past that a report
  // is answered 503 at once.
  std::function<void(const std::string& name, const std::string& body)>
      storeReport;
  int reportsInFlight = 8;
  std::uint64_t reportsLimit = kDefaultReportsLimit;  // bytes on disk
  std::uint64_t reportsFileLimit = kDefaultReportsFileLimit;
  // A request's headers and body must arrive within this from its first
  // byte.
  std::chrono::milliseconds requestDeadline{10000};
  // How long a connection may sit silent before a request or between reads,
  // and how long a write may wait for the client to read.
  std::chrono::milliseconds idleTimeout{5000};
  // An answer must leave at minSendRate bytes per second on average from
  // its first byte; within responseGrace it may take any time. Slow readers
  // hold a worker for no longer (0: no rate).
  std::chrono::milliseconds responseGrace{10000};
  std::uint64_t minSendRate = std::uint64_t{256} << 10;
  int connectionsPerAddress = 8;  // more from one address are closed at once
  int workers = 64;               // connections answered at the same time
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
  // when SITE is not a folder (an empty SITE is taken with storeReport and
  // reportsOnly), storeReport is set without reportsOnly, the reports folder
  // lies inside SITE (other than the default) or cannot be made, or the address
  // cannot be bound. Call once.
  void Start();
  // Stops answering and waits for the server's threads. Idempotent.
  void Stop();
  // The bound port (meaningful after Start).
  int port() const { return port_; }
  // Empty with storeReport.
  const std::filesystem::path& reportsFolder() const { return reports_; }

 private:
  struct Impl;
  ServeOptions options_;
  std::filesystem::path site_;  // canonical
  std::filesystem::path reports_;
  std::filesystem::path realReports_;  // canonical
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::publish
