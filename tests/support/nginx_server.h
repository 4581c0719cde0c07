// A real nginx serving a folder as static files on 127.0.0.1, for tests that
// must see what a studio's web server does. Its configuration, logs, pid and
// temporary files live in a temporary folder of its own; it runs as one
// process (no master/worker split, so it works as root and as any user) in
// the foreground, ends when the test process dies, and is stopped by Stop or
// the destructor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vellumtide {

// A certificate and its key (PEM files) for a server that speaks TLS.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A loopback port that was free a moment ago (someone else may take it).
int FreeLoopbackPort();

class NginxServer {
 public:
  // Serves root on a free port. serverConfig is added inside the server
  // block (e.g. "location = /updatefailed { return 200; }"). Raises
  // std::runtime_error with nginx's error log when it does not come up
  // within 10 seconds.
  // httpConfig goes into the http block before the server block.
  explicit NginxServer(const std::filesystem::path& root,
                       const std::string& serverConfig = "",
                       const std::string& httpConfig = "");
  // The same over TLS only, with tls's certificate; on port when it is not
  // 0 (the one an updater was built to reach, say).
  NginxServer(const std::filesystem::path& root,
              const std::string& serverConfig, const NginxTls& tls,
              int port = 0);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostPort() const;
  std::string accessLog() const;
  std::string errorLog() const;
  // Ends nginx and waits for it. Idempotent.
  void Stop();

 private:
  void Start(const std::filesystem::path& root, const std::string& serverConfig,
             const std::string& httpConfig, const std::string& tlsConfig);
  bool TryStart(const std::filesystem::path& root,
                const std::string& serverConfig, const std::string& httpConfig,
                const std::string& tlsConfig);

  TempDir dir_;
  int fixedPort_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vellumtide
