/*
 * Carries one GET from opening its request to the last byte of the body, and words its failures
 * for the log. The status and announced length are checked before the read loop hands the first
 * piece to the worker's Deliver. Ahead of each piece the loop asks whether to stop, tests the
 * deadline and the minimum rate, and sets the waits anew, since the time left shrinks.
 * GetLastError has to be read straight after a failed call, as later calls may replace its value.
 */
#include "platform/transport/transfer_wininet_get.h"

#include <wininet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/inet.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;
using Ending = WinInetGetEnding;

// The cache is bypassed both ways, so the body comes from the network, while the connection is
// kept alive for a later GET. No dialog may appear on a worker's thread.
constexpr DWORD kGetFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
    INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE |
    INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
// Certificate and host name are verified unless told otherwise, which we
// never do; a redirect from https:// to http:// fails.
constexpr DWORD kSecureFlags = INTERNET_FLAG_SECURE;
constexpr char kExtraHeaders[] = "Cache-Control: no-cache";
// What one delivery to a sink holds at most.
constexpr DWORD kPiece = 64 * 1024;

// A wait that WinInet gave up on: its own time-out, or under Wine the
// socket's.
bool IsTimeout(DWORD error) {
  return error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT;
}

std::int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Ending Failure(std::string line) { return Ending{false, std::move(line)}; }

// "HTTP request <id> " + what.
Ending Line(std::int32_t id, const std::string& what) {
  return Failure("HTTP request " + std::to_string(id) + " " + what);
}

// Right after the failed call, before the answer: WinInet's numbers and
// text, as the request service logs them.
Ending TransportFailure(std::int32_t id, const std::string& url, DWORD error) {
  // The error comes in as a parameter because the call below may overwrite the thread's last
  // error. Without response text from the server, length is 0 and WinInetErrorText supplies the
  // words.
  DWORD code = 0;
  char text[256];
  DWORD length = sizeof text;
  if (!InternetGetLastResponseInfoA(&code, text, &length)) length = 0;
  return Line(id, "failed: " + url + " eCode: " + std::to_string(error) +
                      " code: " + std::to_string(code) + " error: " +
                      (length > 0 ? std::string(text, length)
                                  : WinInetErrorText(error)));
}

// A read of the body that failed, as the request service's read fails.
Ending ReadFailure(DWORD error) {
  return Failure("HTTP request error: " + std::to_string(error));
}

Ending TimedOut(std::int32_t id, std::int64_t received,
                Clock::time_point started) {
  return Line(id, "timed out: " + std::to_string(received) + " bytes in " +
                      std::to_string(Ms(Clock::now() - started)) + " ms");
}

// The connect time-out and a receive time-out that ends no later than the
// deadline, for the waits to come; true when the deadline is the nearer.
bool SetWaits(HINTERNET request, Clock::time_point started,
              const TTransferLimits& limits, DWORD connect, DWORD receive) {
  // With a deadline of 10000 ms, 9400 ms gone and a receive time-out of 5000, left is 600: the
  // wait drops to 600 ms and the result is true. If left equals receive, the result is false.
  bool deadlineBounds = false;
  if (limits.deadlineMs > 0) {
    const std::int64_t left = limits.deadlineMs - Ms(Clock::now() - started);
    if (left < static_cast<std::int64_t>(receive)) {
      // At least 1 ms: once the deadline has passed, left is negative, and the cast to DWORD would
      // turn -5 into a wait of 4294967291 ms.
      receive = static_cast<DWORD>(std::max<std::int64_t>(left, 1));
      deadlineBounds = true;
    }
  }
  InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &connect,
                     sizeof connect);
  InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive,
                     sizeof receive);
  InternetSetOptionA(request, INTERNET_OPTION_SEND_TIMEOUT, &receive,
                     sizeof receive);
  return deadlineBounds;
}

// The answer's status and announced length (-1: none), before any body
// byte.
Ending CheckHead(HINTERNET request, std::int32_t id, const std::string& url,
                 const TTransferLimits& limits, std::int64_t& announced) {
  DWORD code = 0;
  DWORD size = sizeof code;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                      &code, &size, nullptr) ||
      code < 200 || code > 399) {
    return Line(id,
                "failed: " + url + " - HTTP status " + std::to_string(code));
  }
  char text[32];
  // The status query has left size at the length of a number, so it must be set again to the
  // capacity of text.
  size = sizeof text;
  std::uint64_t length = 0;
  if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size,
                     nullptr)) {
    // On success size is the text's length without its terminator, and all of it must be digits.
    // "1024" sets announced to 1024; "10, 10" or a number beyond 64 bits leaves it at -1, and the
    // body is then bounded only as it arrives.
    const auto [end, error] = std::from_chars(text, text + size, length);
    if (error == std::errc() && end == text + size) {
      announced =
          static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX));
    }
  }
  if (limits.maxBody >= 0 && announced > limits.maxBody) {
    return Line(id, "refused: " + std::to_string(announced) +
                        " bytes announced, at most " +
                        std::to_string(limits.maxBody) + " taken");
  }
  return Ending{true, ""};
}

}  // namespace

WinInetGetEnding RunWinInetGet(WinInetConnections& connections, std::int32_t id,
                               const TransferRequest& transfer,
                               std::uint32_t connectMs, std::uint32_t receiveMs,
                               WinInetGetWorker& worker) {
  const Clock::time_point started = Clock::now();
  const TTransferLimits& limits = transfer.limits;
  const std::string& url = transfer.url;
  const WinInetHandle request =
      connections.OpenGet(url, kGetFlags, kSecureFlags);
  if (!request) return TransportFailure(id, url, GetLastError());
  DWORD protocols = HTTP_PROTOCOL_FLAG_HTTP2;
  InternetSetOptionA(request.get(), INTERNET_OPTION_ENABLE_HTTP_PROTOCOL,
                     &protocols, sizeof protocols);
  const bool headDeadline =
      SetWaits(request.get(), started, limits, connectMs, receiveMs);
  if (!HttpSendRequestA(request.get(), kExtraHeaders,
                        static_cast<DWORD>(sizeof kExtraHeaders - 1), nullptr,
                        0)) {
    const DWORD error = GetLastError();
    if (IsTimeout(error) && headDeadline) return TimedOut(id, 0, started);
    if (IsTimeout(error)) {
      return Line(id, "failed: " + url +
                          " eCode: " + std::to_string(kInetErrorTimeout) +
                          " code: 0 - no answer within " +
                          std::to_string(Ms(Clock::now() - started)) + " ms");
    }
    return TransportFailure(id, url, error);
  }
  // The minimum rate is measured from here, so a slow connect or a late answer doesn't count
  // against the body; the deadline runs from started.
  const Clock::time_point answeredAt = Clock::now();
  worker.Answered();
  std::int64_t announced = -1;
  Ending head = CheckHead(request.get(), id, url, limits, announced);
  if (!head.ok) return head;

  std::vector<char> buffer(kPiece);
  std::int64_t received = 0;
  for (;;) {
    if (worker.Stopping()) return Line(id, "cancelled");
    const Clock::time_point now = Clock::now();
    if (limits.deadlineMs > 0 && Ms(now - started) >= limits.deadlineMs) {
      return TimedOut(id, received, started);
    }
    const std::int64_t elapsed = Ms(now - answeredAt);
    // The average since the answer: 30000 bytes in 4000 ms are 7500 a second, too slow for a
    // minimum of 8000. Testing elapsed > 0 prevents a division by zero when minRateAfterMs is 0.
    if (limits.minBytesPerSecond > 0 && elapsed >= limits.minRateAfterMs &&
        elapsed > 0 && received * 1000 / elapsed < limits.minBytesPerSecond) {
      return Line(id, "too slow: " + std::to_string(received) + " bytes in " +
                          std::to_string(elapsed) + " ms");
    }
    const bool deadlineBounds =
        SetWaits(request.get(), started, limits, connectMs, receiveMs);
    DWORD available = 0;
    DWORD got = 0;
    // The query waits until data is there or the body ends. With 0 available the read is skipped,
    // got stays 0 and the loop ends below.
    if (!InternetQueryDataAvailable(request.get(), &available, 0, 0) ||
        (available > 0 &&
         !InternetReadFile(request.get(), buffer.data(),
                           std::min<DWORD>(available, kPiece), &got))) {
      const DWORD error = GetLastError();
      if (IsTimeout(error) && deadlineBounds) {
        return TimedOut(id, received, started);
      }
      return ReadFailure(IsTimeout(error) ? kInetErrorTimeout : error);
    }
    if (got == 0) break;  // the end of the body
    // Tested before Deliver, so the sink gets no piece that crosses the limit: with maxBody 100000
    // and 65536 received, a piece of 40000 is refused whole. A negative maxBody means no limit.
    if (limits.maxBody >= 0 && received + got > limits.maxBody) {
      return Line(id, "refused: body over " + std::to_string(limits.maxBody) +
                          " bytes");
    }
    switch (worker.Deliver(buffer.data(), got)) {
      case WinInetGetWorker::Delivery::kTaken:
        break;
      case WinInetGetWorker::Delivery::kRefused:
        return Ending{};
      case WinInetGetWorker::Delivery::kStopped:
        return Line(id, "cancelled");
    }
    received += got;
  }
  // WinInet ends a body cut short as if it were whole.
  if (announced >= 0 && received < announced) {
    // The sink has already taken what came, say 900 bytes of 1000 announced, so only this ending
    // tells that the body is incomplete.
    return ReadFailure(kInetErrorConnectionAborted);
  }
  return Ending{true, ""};
}

}  // namespace vellumtide
