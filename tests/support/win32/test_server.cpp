/*
 * Answers HTTP requests on loopback with bodies and timings that the request's path picks: whole,
 * cut off, slow, stalled or held until OpenGate. The Accept thread starts a Serve thread per
 * connection; Serve splits requests off the byte stream and hands each target to Answer, whose
 * false ends the connection. mutex_ guards the connection count, the socket and thread lists and
 * both flags, and changed_ wakes the waits on those flags. Stopping depends on order: set
 * stopping_, end the acceptor, join the Serve threads, and only then close their sockets.
 */
#include "support/win32/test_server.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace vellumtide {

namespace {

using Params = std::map<std::string, std::string>;

std::size_t ParamOr(const Params& params, const std::string& name,
                    std::size_t fallback) {
  const auto it = params.find(name);
  if (it == params.end()) return fallback;
  try {
    // stoull throws on text without a leading number or out of range, which gives fallback; "12ab"
    // gives 12.
    return static_cast<std::size_t>(std::stoull(it->second));
  } catch (const std::exception&) {
    return fallback;
  }
}

bool SendAll(SOCKET client, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(client, bytes.data() + sent,
                       static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendPattern(SOCKET client, std::size_t offset, std::size_t length) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  // 100000 bytes go out as 65536 and 34464. Counting from offset keeps the pattern unbroken across
  // calls, so a body sent in chunks still equals PatternBody of its size.
  for (std::size_t done = 0; done < length; done += piece.size()) {
    piece.resize(std::min(kPiece, length - done));
    for (std::size_t i = 0; i < piece.size(); ++i) {
      piece[i] = TestServer::PatternByte(offset + done + i);
    }
    if (!SendAll(client, piece)) return false;
  }
  return true;
}

std::string Head(int status, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Test\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

}  // namespace

TestServer::TestServer() {
  if (listener_.port() != 0) acceptor_ = std::thread([this] { Accept(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const SOCKET client : clients_) shutdown(client, SD_BOTH);
  }
  changed_.notify_all();
  listener_.Close();
  // After this join nothing adds to threads_ or clients_, so the loops below need no lock. Holding
  // it while joining would deadlock with Serve threads that take it to look at stopping_.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  for (const SOCKET client : clients_) closesocket(client);
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

int TestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void TestServer::OpenGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = true;
  }
  changed_.notify_all();
}

char TestServer::PatternByte(std::uint64_t index) {
  // index * 31 alone repeats every 256 bytes. The shifted part adds 1 per 4096 bytes, so byte 0 is
  // 0 but byte 4096 is 1, and a block put in the wrong place can show.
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

void TestServer::Accept() {
  for (;;) {
    const SOCKET client = accept(listener_.socket(), nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor has already gone through clients_ by now and would not shut this one down, so
    // it gets no thread.
    if (stopping_) {
      closesocket(client);
      return;
    }
    // Under Wine a shutdown does not end a wait in recv, and WinInet keeps
    // its idle connections for a minute: the wait looks at stopping_ often.
    const DWORD waitMs = 100;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    // A head and a short body go out at once, not a delayed ACK apart.
    const BOOL noDelay = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    ++connections_;
    clients_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

void TestServer::Serve(SOCKET client) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n < 0 && WSAGetLastError() == WSAETIMEDOUT) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        continue;
      }
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // "GET /target HTTP/1.1"
    const std::size_t space = received.find(' ');
    const std::size_t next = received.find(' ', space + 1);
    // For "GET /large?size=10 HTTP/1.1" the spaces are at 3 and 18, which leaves the 14 characters
    // of "/large?size=10".
    const std::string target = received.substr(space + 1, next - space - 1);
    // Only the head is removed: what follows it counts as the start of the next request, so a
    // request with a body does not fit here.
    received.erase(0, end + 4);
    if (!Answer(client, target)) break;
  }
  shutdown(client, SD_BOTH);
  // Closed by the server's end, with the other sockets: a socket number
  // freed now could be handed to a later connection and shut down twice.
}

bool TestServer::Answer(SOCKET client, const std::string& target) {
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  Params params;
  if (question != std::string::npos) {
    std::size_t at = question + 1;
    while (at <= target.size()) {
      std::size_t amp = target.find('&', at);
      if (amp == std::string::npos) amp = target.size();
      const std::string pair = target.substr(at, amp - at);
      const std::size_t equals = pair.find('=');
      if (equals != std::string::npos) {
        params[pair.substr(0, equals)] = pair.substr(equals + 1);
      }
      at = amp + 1;
    }
  }
  if (path == "/large") {
    const std::size_t size = ParamOr(params, "size", 1048576);
    return SendAll(client, Head(200, size)) && SendPattern(client, 0, size);
  }
  if (path == "/cut") {
    const std::size_t size = ParamOr(params, "size", 65536);
    // Never more than the head promises. With the defaults the client gets 1000 of 65536 bytes
    // before the connection ends.
    const std::size_t sent = std::min(ParamOr(params, "send", 1000), size);
    SendAll(client, Head(200, size));
    SendPattern(client, 0, sent);
    return false;
  }
  if (path == "/slow") {
    const std::size_t size = ParamOr(params, "size", 65536);
    // At least 1, since a chunk of 0 would never move offset on.
    const std::size_t chunk =
        std::max<std::size_t>(ParamOr(params, "chunk", 4096), 1);
    const auto delay = static_cast<std::uint32_t>(ParamOr(params, "delay", 20));
    if (!SendAll(client, Head(200, size))) return false;
    for (std::size_t offset = 0; offset < size; offset += chunk) {
      // The pause falls between chunks, not before the first: size 10000 with chunk 4096 sends
      // 4096, 4096 and 1808 bytes with two pauses.
      if (offset > 0 && !SleepUnlessStopping(delay)) return false;
      if (!SendPattern(client, offset, std::min(chunk, size - offset))) {
        return false;
      }
    }
    return true;
  }
  if (path == "/stall") {
    const std::size_t sent = ParamOr(params, "send", 0);
    // Promises one byte more than is sent, so the client goes on waiting, even with send=0, until
    // the hour is over or the server stops.
    SendAll(client, Head(200, sent + 1));
    SendPattern(client, 0, sent);
    SleepUnlessStopping(3600 * 1000);
    return false;
  }
  if (path == "/hold") {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Stopping has to end this wait too, or the destructor would never finish joining this
      // thread. The gate does not close again once open.
      changed_.wait(lock, [&] { return gateOpen_ || stopping_; });
    }
    const std::string body = kHeldBody;
    return SendAll(client, Head(200, body.size()) + body);
  }
  int status = 404;
  if (path.rfind("/status/", 0) == 0) {
    // 8 is the length of "/status/". ParamOr supplies the number parsing, so "/status/abc" falls
    // back to 404.
    status = static_cast<int>(ParamOr({{"code", path.substr(8)}}, "code", 404));
  }
  const std::string body = StatusBody(status);
  return SendAll(client, Head(status, body.size()) + body);
}

bool TestServer::SleepUnlessStopping(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value, so this is true after the full time and false on
  // stopping. OpenGate's notify also wakes it, but the predicate sends it back to waiting.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return stopping_; });
}

}  // namespace vellumtide
