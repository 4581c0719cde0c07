// The transport over WinInet itself: every call is the WinInet call of the
// same shape. A handle object owns one HINTERNET; closing it closes the
// HINTERNET for every holder, and WinInet closes what was opened from it
// and cancels the calls that wait on it.
#include "net/inet.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace vellumtide {

namespace {

constexpr DWORD kGetFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_EXISTING_CONNECT |
    INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
    INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_COOKIES;
constexpr DWORD kPostFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
    INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES;
// WinInet verifies the certificate and the host name of a secure request
// unless told to ignore them, which we never do. Its redirects from https to
// http fail unless INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP is given.
constexpr DWORD kSecureFlags = INTERNET_FLAG_SECURE;
// What InternetGetLastResponseInfoA is given room for.
constexpr DWORD kResponseInfoSize = 254;

// GetLastError right after the WinInet call that failed: the caller's own
// calls in between (locks, logging) may change the thread's last error.
thread_local std::uint32_t lastError = 0;

std::atomic<std::uint32_t> failOpenWith{0};

bool Fail(std::uint32_t code) {
  lastError = code;
  return false;
}

bool FailWithLastError() { return Fail(GetLastError()); }

}  // namespace

class InetObject {
 public:
  explicit InetObject(HINTERNET handle) : handle_(handle) {}
  ~InetObject() { Close(); }
  InetObject(const InetObject&) = delete;
  InetObject& operator=(const InetObject&) = delete;

  // Null once closed.
  HINTERNET get() const { return handle_.load(); }
  // A connection's requests go over TLS.
  bool secure() const { return secure_; }
  void set_secure(bool secure) { secure_ = secure; }
  void Close() {
    if (HINTERNET handle = handle_.exchange(nullptr)) {
      InternetCloseHandle(handle);
    }
  }

 private:
  std::atomic<HINTERNET> handle_;
  bool secure_ = false;
};

namespace {

// The HINTERNET of a handle that is still open, or null with the error WinInet
// gives for a closed one.
HINTERNET Open(const InetHandle& handle) {
  HINTERNET raw = handle == nullptr ? nullptr : handle->get();
  if (raw == nullptr) Fail(ERROR_INVALID_HANDLE);
  return raw;
}

// The threads of header waits (CallWithin) that run now, left behind or
// not. A server that trickles header lines can hold each left-behind wait
// for as long as it likes, so without a bound every abandoned request would
// leave a thread for good. The bound leaves room for every slot of the
// request table and a few left behind.
class HeaderWaitThreads {
 public:
  static constexpr int kMax = 24;

  // Takes a place for one more thread, waiting until deadline for one to
  // end when all are taken; false when none ended in time.
  bool Take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_until(lock, deadline, [&] { return running_ < kMax; })) {
      return false;
    }
    ++running_;
    return true;
  }
  void Give() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    ended_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

// Never destroyed: a thread left behind may end after main has returned.
HeaderWaitThreads& WaitThreads() {
  static HeaderWaitThreads* threads = new HeaderWaitThreads;
  return *threads;
}

// What a call that waits for response headers gave.
struct CallOutcome {
  HINTERNET opened = nullptr;  // the handle it opened, if any
  bool ok = false;
  DWORD error = 0;
};

// Runs call on a thread of its own and waits at most ms for it (0: as long
// as it takes). WinInet waits for response headers until its receive
// time-out, which every trickled header line restarts, and under Wine a
// close from another thread does not end that wait either. True with the
// outcome once the call ended in time; false when it is left behind (its
// thread then closes whatever the call opens once it ends) or, with
// HeaderWaitThreads::kMax threads already running, none ended within ms
// (the call is then never made).
bool CallWithin(std::uint32_t ms, const std::function<CallOutcome()>& call,
                CallOutcome& outcome) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    CallOutcome outcome;
  };
  if (ms == 0) {
    outcome = call();
    return true;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (!WaitThreads().Take(deadline)) return false;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, call] {
      const CallOutcome result = call();
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->abandoned) {
          if (result.opened != nullptr) InternetCloseHandle(result.opened);
        } else {
          shared->outcome = result;
          shared->done = true;
          shared->ended.notify_all();
        }
      }
      WaitThreads().Give();
    }).detach();
  } catch (const std::system_error&) {
    WaitThreads().Give();
    // Without a thread the receive time-out still bounds the call.
    outcome = call();
    return true;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->ended.wait_until(lock, deadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return false;
  }
  outcome = shared->outcome;
  return true;
}

InetHandle Wrap(HINTERNET raw) {
  if (raw == nullptr) {
    FailWithLastError();
    return nullptr;
  }
  return std::make_shared<InetObject>(raw);
}

}  // namespace

InetHandle InetOpen(const std::string& agent) {
  if (const std::uint32_t code = failOpenWith.load(); code != 0) {
    Fail(code);
    return nullptr;
  }
  return Wrap(InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG,
                            nullptr, nullptr, 0));
}

std::uint32_t InetHandleValue(const InetHandle& handle) {
  if (handle == nullptr) return 0;
  return static_cast<std::uint32_t>(
      reinterpret_cast<std::uintptr_t>(handle->get()));
}

bool InetSetTimeout(const InetHandle& handle, InetTimeout which,
                    std::uint32_t ms) {
  HINTERNET raw = Open(handle);
  if (raw == nullptr) return false;
  DWORD option = INTERNET_OPTION_CONNECT_TIMEOUT;
  if (which == InetTimeout::kReceive) option = INTERNET_OPTION_RECEIVE_TIMEOUT;
  if (which == InetTimeout::kSend) option = INTERNET_OPTION_SEND_TIMEOUT;
  DWORD value = ms;
  if (!InternetSetOptionA(raw, option, &value, sizeof value)) {
    return FailWithLastError();
  }
  return true;
}

InetHandle InetOpenUrl(const InetHandle& session, const std::string& url,
                       std::uint32_t headersWithinMs) {
  HINTERNET raw = Open(session);
  if (raw == nullptr) return nullptr;
  const DWORD flags = kGetFlags | (IsHttpsUrl(url) ? kSecureFlags : 0);
  CallOutcome outcome;
  if (!CallWithin(
          headersWithinMs,
          [raw, url, flags] {
            CallOutcome result;
            result.opened =
                InternetOpenUrlA(raw, url.c_str(), nullptr, 0, flags, 0);
            result.ok = result.opened != nullptr;
            if (!result.ok) result.error = GetLastError();
            return result;
          },
          outcome)) {
    Fail(ERROR_INTERNET_OPERATION_CANCELLED);
    return nullptr;
  }
  if (!outcome.ok) {
    Fail(outcome.error);
    return nullptr;
  }
  return std::make_shared<InetObject>(outcome.opened);
}

InetHandle InetConnect(const InetHandle& session, const std::string& host,
                       std::uint16_t port, bool secure) {
  HINTERNET raw = Open(session);
  if (raw == nullptr) return nullptr;
  InetHandle connection = Wrap(InternetConnectA(
      raw, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (connection != nullptr) connection->set_secure(secure);
  return connection;
}

InetHandle InetOpenPostRequest(const InetHandle& connection,
                               const std::string& path) {
  HINTERNET raw = Open(connection);
  if (raw == nullptr) return nullptr;
  // The secure flag belongs to the request; the connection only remembers it.
  const DWORD flags = kPostFlags | (connection->secure() ? kSecureFlags : 0);
  return Wrap(HttpOpenRequestA(raw, "POST", path.c_str(), nullptr, nullptr,
                               nullptr, flags, 0));
}

bool InetSendRequest(const InetHandle& request, const std::string& headers,
                     const std::string& body, std::uint32_t headersWithinMs) {
  HINTERNET raw = Open(request);
  if (raw == nullptr) return false;
  CallOutcome outcome;
  // The texts are the call's own: a call left behind outlives the caller's.
  if (!CallWithin(
          headersWithinMs,
          [raw, headers, body] {
            CallOutcome result;
            // WinInet does not write through these pointers.
            result.ok =
                HttpSendRequestA(raw, headers.c_str(),
                                 static_cast<DWORD>(headers.size()),
                                 const_cast<char*>(body.data()),
                                 static_cast<DWORD>(body.size())) != FALSE;
            if (!result.ok) result.error = GetLastError();
            return result;
          },
          outcome)) {
    // Ends the call's wait where WinInet lets a close end it.
    request->Close();
    return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  return outcome.ok || Fail(outcome.error);
}

bool InetQueryStatusCode(const InetHandle& request, std::uint32_t& code) {
  HINTERNET raw = Open(request);
  if (raw == nullptr) return false;
  DWORD value = 0;
  DWORD length = sizeof value;
  DWORD index = 0;
  if (!HttpQueryInfoA(raw, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                      &value, &length, &index)) {
    return FailWithLastError();
  }
  code = value;
  return true;
}

bool InetQueryContentLength(const InetHandle& request, std::uint64_t& length) {
  HINTERNET raw = Open(request);
  if (raw == nullptr) return false;
  char text[32];
  DWORD size = sizeof text;
  DWORD index = 0;
  if (!HttpQueryInfoA(raw, HTTP_QUERY_CONTENT_LENGTH, text, &size, &index)) {
    return FailWithLastError();
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text, text + size, value);
  if (error != std::errc() || end != text + size) {
    return Fail(ERROR_HTTP_INVALID_HEADER);
  }
  length = value;
  return true;
}

// A read of size bytes waits until all have come, and under Wine a close
// from another thread does not end that wait: a trickle would hold it for
// ever. Each piece here takes only what has arrived (or waits at most the
// receive time-out for the next), and a close between pieces ends the read.
bool InetReadFile(const InetHandle& request, char* buffer, std::uint32_t size,
                  std::uint32_t& read) {
  read = 0;
  while (read < size) {
    HINTERNET raw = Open(request);
    if (raw == nullptr) return read > 0;
    DWORD available = 0;
    if (!InternetQueryDataAvailable(raw, &available, 0, 0)) {
      return read > 0 || FailWithLastError();
    }
    if (available == 0) return true;  // the end of the body
    DWORD got = 0;
    if (!InternetReadFile(raw, buffer + read,
                          std::min<DWORD>(available, size - read), &got)) {
      return read > 0 || FailWithLastError();
    }
    if (got == 0) return true;
    read += got;
  }
  return true;
}

void InetCloseHandle(InetHandle& handle) {
  if (handle == nullptr) return;
  handle->Close();
  handle.reset();
}

std::uint32_t InetLastError() { return lastError; }

bool InetLastResponseInfo(std::uint32_t& error, std::string& text) {
  DWORD number = 0;
  char buffer[kResponseInfoSize];
  DWORD length = sizeof buffer;
  const bool fits =
      InternetGetLastResponseInfoA(&number, buffer, &length) != FALSE;
  error = number;
  if (fits) text.assign(buffer, length);
  return fits;
}

void InetFailOpenForTest(std::uint32_t errorCode) { failOpenWith = errorCode; }

}  // namespace vellumtide
