/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it as a child process and
 * waits until its port takes connections. Both constructors go through Start, which repeats
 * TryStart when the child exits early. pid_ is the state that matters: it is above 0 only while
 * there is a child still to be reaped, and Stop relies on that.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/wait_until.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

// Probes by making a real connection and closing it at once; no request is sent.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Looked up before fork: only async-signal-safe calls may follow it.
std::string NginxBinary() {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = getenv("PATH")) dirs = dirs + ":" + path;
  // Each round takes one folder, up to the next colon or the end. For "/usr/sbin:/usr/local/sbin"
  // (25 characters) start is 0, then 10, then 26, which ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/nginx";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("nginx not found (scripts/deps installs it)");
}

}  // namespace

// Binding to port 0 lets the system choose, and getsockname writes the choice back into addr. The
// socket is closed before returning, so the number is not reserved.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

NginxServer::NginxServer(const fs::path& root, const std::string& serverConfig,
                         const std::string& httpConfig) {
  Start(root, serverConfig, httpConfig, "");
}

NginxServer::NginxServer(const fs::path& root, const std::string& serverConfig,
                         const NginxTls& tls, int port)
    : fixedPort_(port) {
  // This text continues the listen directive: " ssl;" ends it, and the key's path has no semicolon
  // because TryStart puts one after tlsConfig. With an empty tlsConfig the same semicolon ends the
  // listen line itself.
  Start(root, serverConfig, "",
        " ssl;\n    ssl_certificate " + fs::absolute(tls.certificate).string() +
            ";\n    ssl_certificate_key " + fs::absolute(tls.key).string());
}

void NginxServer::Start(const fs::path& root, const std::string& serverConfig,
                        const std::string& httpConfig,
                        const std::string& tlsConfig) {
  // Only an early exit of nginx leads to another attempt; TryStart's exceptions pass straight
  // through. Without a fixed port each attempt picks a port anew, with one all five use the same.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(root, serverConfig, httpConfig, tlsConfig)) return;
  }
  throw std::runtime_error("nginx did not start: " + errorLog());
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string NginxServer::accessLog() const {
  return ReadTestFile(dir_ / "access.log");
}

std::string NginxServer::errorLog() const {
  return ReadTestFile(dir_ / "error.log");
}

bool NginxServer::TryStart(const fs::path& root,
                           const std::string& serverConfig,
                           const std::string& httpConfig,
                           const std::string& tlsConfig) {
  port_ = fixedPort_ != 0 ? fixedPort_ : FreeLoopbackPort();
  const std::string d = dir_.str();
  const std::string conf = d + "/nginx.conf";
  // Written again on each attempt, as the port may have changed. The temporary paths all lie under
  // d, so nginx does not need its built-in folders, which an ordinary user may be unable to write.
  WriteTestFile(conf,
                "daemon off;\n"
                "master_process off;\n"
                "pid " +
                    d +
                    "/nginx.pid;\n"
                    "error_log " +
                    d +
                    "/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n"
                    "  access_log " +
                    d +
                    "/access.log;\n"
                    "  client_body_temp_path " +
                    d +
                    "/body;\n"
                    "  proxy_temp_path " +
                    d +
                    "/proxy;\n"
                    "  fastcgi_temp_path " +
                    d +
                    "/fastcgi;\n"
                    "  uwsgi_temp_path " +
                    d +
                    "/uwsgi;\n"
                    "  scgi_temp_path " +
                    d +
                    "/scgi;\n"
                    "  default_type application/octet-stream;\n" +
                    httpConfig +
                    "  server {\n"
                    "    listen 127.0.0.1:" +
                    std::to_string(port_) + tlsConfig +
                    ";\n"
                    "    root " +
                    fs::absolute(root).string() + ";\n" + serverConfig +
                    "\n"
                    "  }\n"
                    "}\n");
  const std::string binary = NginxBinary();
  const std::string errorLogPath = d + "/error.log";
  // Taken before fork so that the child can compare it with its own getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Dies with the test, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl; another parent id here means it
    // was already gone. On Linux the signal follows the thread that forked, so start the server
    // from a thread that outlives it.
    if (getppid() != parent) _exit(127);
    execl(binary.c_str(), binary.c_str(), "-e", errorLogPath.c_str(), "-p",
          d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and stream buffers copied
    // from the test process; the parent sees an early exit.
    _exit(127);
  }
  pid_ = pid;
  bool exited = false;
  const bool listens = WaitUntil(
      [&] {
        int status = 0;
        // A match also reaps the child, after which its pid may be given to another process.
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || Accepts(port_);
      },
      std::chrono::seconds(10));
  if (exited) {
    // Keeps Stop from signalling a pid that has already been reaped.
    pid_ = -1;
    return false;  // most likely the port was taken meanwhile
  }
  if (listens) return true;
  // Needed here because a constructor that throws does not get its destructor run, and nginx would
  // be left behind.
  Stop();
  throw std::runtime_error("nginx did not listen within 10 s: " + errorLog());
}

void NginxServer::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Any answer but 0 ends the wait: the child was reaped, or waitpid failed and there is nothing
  // to wait for.
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
                 std::chrono::seconds(5))) {
    // SIGKILL cannot be caught or ignored, so the wait after it may block.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace vellumtide
