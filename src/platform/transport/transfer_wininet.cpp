// The transfer engine over WinInet's synchronous calls: one worker thread
// per connection slot takes the queued transfers in turn, so at most that
// many GETs are in flight, over the session's kept-alive connections (and
// HTTP/2 where the system's WinInet offers it). Each worker owns the
// handles it opens; a cancelled or ended engine is noticed between pieces
// of a body, and WinInet's receive time-out bounds every wait in between.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/inet.h"
#include "net/rate_cap.h"
#include "net/transfer_engine.h"
#include "platform/transport/transfer_wininet_handles.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kGetFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
    INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE |
    INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
// Certificate and host name are verified unless told otherwise, which we
// never do.
constexpr DWORD kSecureFlags = INTERNET_FLAG_SECURE;
constexpr char kExtraHeaders[] = "Cache-Control: no-cache";
// What one delivery to a sink holds at most.
constexpr DWORD kPiece = 64 * 1024;
// How often a worker held by the cap looks again.
constexpr std::chrono::milliseconds kCapWait{5};

// A wait that WinInet gave up on: its own time-out, or under Wine the
// socket's.
bool IsTimeout(DWORD error) {
  return error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT;
}

std::int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One transfer; `cancelled` and the sink are guarded by sinkMutex, so that a
// Cancel that has taken it knows the sink is called no more.
struct Transfer {
  std::int32_t id = 0;
  TransferRequest request;
  std::mutex sinkMutex;
  std::shared_ptr<TransferSink> sink;
  bool cancelled = false;
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> answered{false};
};

// How a transfer ended: failure "" and ok false is the sink's refusal.
struct Ending {
  bool ok = false;
  std::string failure;
};

class WinInetTransferEngine : public TransferEngine {
 public:
  WinInetTransferEngine(const std::string& agent, const THTTPTimeouts& timeouts,
                        int connections)
      : session_(InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG,
                               nullptr, nullptr, 0)) {
    SetTimeouts(timeouts);
    if (!session_) return;
    ConfigureSession(connections);
    try {
      for (int i = 0; i < connections; ++i) {
        workers_.emplace_back([this] { Work(); });
      }
    } catch (const std::system_error&) {
      // Fewer slots still work; none leaves the engine unusable.
    }
  }

  ~WinInetTransferEngine() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  bool ok() const { return !workers_.empty(); }

  std::int32_t Start(const TransferRequest& request,
                     std::shared_ptr<TransferSink> sink) override {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = request;
    transfer->sink = std::move(sink);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transfer->id = ++lastId_;
      table_[transfer->id] = {transfer, TRequestStatus::kStarted, "", 0};
      pending_.push_back(transfer);
    }
    wake_.notify_one();
    return transfer->id;
  }

  TransferResult Poll(std::int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TransferResult result;
    const auto it = table_.find(id);
    if (it == table_.end()) {
      result.status = TRequestStatus::kFailed;
      result.failure = "HTTP: request not found, ID=" + std::to_string(id);
      return result;
    }
    const Entry& entry = it->second;
    result.status = entry.status;
    result.failure = entry.failure;
    if (IsFinal(entry.status)) {
      result.received = entry.received;
      table_.erase(it);
      return result;
    }
    result.received = entry.transfer->received;
    if (entry.transfer->answered) result.status = TRequestStatus::kReceiving;
    return result;
  }

  void Cancel(std::int32_t id) override {
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = table_.find(id);
      if (it == table_.end()) return;
      transfer = std::move(it->second.transfer);
      table_.erase(it);
      std::erase(pending_, transfer);
    }
    if (transfer == nullptr) return;  // had ended already
    // Waits for a delivery under way; the worker stops at its next piece.
    std::lock_guard<std::mutex> lock(transfer->sinkMutex);
    transfer->cancelled = true;
    transfer->sink.reset();
  }

  void SetRateCap(std::int64_t bytesPerSecond) override {
    rateWanted_ = bytesPerSecond;
  }

  void SetTimeouts(const THTTPTimeouts& timeouts) override {
    connectMs_ = timeouts.connect;
    receiveMs_ = timeouts.receive;
  }

 private:
  struct Entry {
    // Null once final or cancelled: the worker has let go of it.
    std::shared_ptr<Transfer> transfer;
    TRequestStatus status = TRequestStatus::kStarted;
    std::string failure;
    std::int64_t received = 0;
  };

  void ConfigureSession(int connections) {
    // HTTP/2 where this WinInet has it (Windows 10 and later; Wine and
    // older systems refuse the option and stay on HTTP/1.1).
    DWORD protocols = HTTP_PROTOCOL_FLAG_HTTP2;
    InternetSetOptionA(session_.get(), INTERNET_OPTION_ENABLE_HTTP_PROTOCOL,
                       &protocols, sizeof protocols);
    // Enough kept-alive connections per server for every slot; the option
    // is the process's where a session does not take it.
    DWORD wanted = static_cast<DWORD>(connections);
    if (!InternetSetOptionA(session_.get(),
                            INTERNET_OPTION_MAX_CONNS_PER_SERVER, &wanted,
                            sizeof wanted)) {
      DWORD current = 0;
      DWORD size = sizeof current;
      if (InternetQueryOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER,
                               &current, &size) &&
          current < wanted) {
        InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER,
                           &wanted, sizeof wanted);
      }
    }
  }

  void Work() {
    WinInetConnections connections(session_.get());
    for (;;) {
      std::shared_ptr<Transfer> transfer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        transfer = std::move(pending_.front());
        pending_.pop_front();
      }
      Ending ending = Run(*transfer, connections);
      {
        std::lock_guard<std::mutex> lock(transfer->sinkMutex);
        transfer->sink.reset();
      }
      Finish(*transfer, std::move(ending));
    }
  }

  bool Stopping(Transfer& t) {
    {
      std::lock_guard<std::mutex> lock(t.sinkMutex);
      if (t.cancelled) return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  Ending Run(Transfer& t, WinInetConnections& connections) {
    const Clock::time_point started = Clock::now();
    const TTransferLimits& limits = t.request.limits;
    const WinInetHandle request =
        connections.OpenGet(t.request.url, kGetFlags, kSecureFlags);
    if (!request) return TransportFailure(GetLastError());
    DWORD protocols = HTTP_PROTOCOL_FLAG_HTTP2;
    InternetSetOptionA(request.get(), INTERNET_OPTION_ENABLE_HTTP_PROTOCOL,
                       &protocols, sizeof protocols);
    SetWaits(request.get(), started, limits);
    if (!HttpSendRequestA(request.get(), kExtraHeaders,
                          static_cast<DWORD>(sizeof kExtraHeaders - 1), nullptr,
                          0)) {
      const DWORD error = GetLastError();
      if (IsTimeout(error)) {
        return Failure("no answer within " +
                       std::to_string(Ms(Clock::now() - started)) + " ms");
      }
      return TransportFailure(error);
    }
    const Clock::time_point answeredAt = Clock::now();
    t.answered = true;
    std::int64_t announced = -1;
    Ending head = CheckHead(request.get(), limits, announced);
    if (!head.failure.empty()) return head;

    std::vector<char> buffer(kPiece);
    std::int64_t received = 0;
    for (;;) {
      if (Stopping(t)) return Failure("cancelled");
      const Clock::time_point now = Clock::now();
      if (limits.deadlineMs > 0 && Ms(now - started) >= limits.deadlineMs) {
        return Failure("timed out after " + std::to_string(Ms(now - started)) +
                       " ms");
      }
      const std::int64_t elapsed = Ms(now - answeredAt);
      if (limits.minBytesPerSecond > 0 && elapsed >= limits.minRateAfterMs &&
          elapsed > 0 && received * 1000 / elapsed < limits.minBytesPerSecond) {
        return Failure("body slower than " +
                       std::to_string(limits.minBytesPerSecond) + " bytes/s");
      }
      const bool deadlineBounds = SetWaits(request.get(), started, limits);
      DWORD available = 0;
      DWORD got = 0;
      if (!InternetQueryDataAvailable(request.get(), &available, 0, 0) ||
          (available > 0 &&
           !InternetReadFile(request.get(), buffer.data(),
                             std::min<DWORD>(available, kPiece), &got))) {
        const DWORD error = GetLastError();
        if (IsTimeout(error) && deadlineBounds) {
          return Failure("timed out after " +
                         std::to_string(Ms(Clock::now() - started)) + " ms");
        }
        if (IsTimeout(error)) {
          return Failure("No data moved for " +
                         std::to_string(receiveMs_.load()) + " ms");
        }
        return TransportFailure(error);
      }
      if (got == 0) break;  // the end of the body
      if (limits.maxBody >= 0 && received + got > limits.maxBody) {
        return Failure("body passes " + std::to_string(limits.maxBody) +
                       " bytes");
      }
      if (!WaitForCap(t, got)) return Failure("cancelled");
      {
        std::lock_guard<std::mutex> lock(t.sinkMutex);
        if (t.cancelled) return Failure("cancelled");
        if (!t.sink->Write(buffer.data(), got)) return Ending{};
      }
      received += got;
      t.received = received;
    }
    if (announced >= 0 && received < announced) {
      // WinInet ends a body cut short as if it were whole.
      return Failure(kInetErrorConnectionAborted, 0,
                     "transfer closed with " +
                         std::to_string(announced - received) +
                         " bytes remaining to read");
    }
    return Ending{true, ""};
  }

  // The connect time-out and a receive time-out that ends no later than
  // the deadline, for the waits to come; true when the deadline is the
  // nearer.
  bool SetWaits(HINTERNET request, Clock::time_point started,
                const TTransferLimits& limits) {
    DWORD connect = connectMs_;
    DWORD receive = receiveMs_;
    bool deadlineBounds = false;
    if (limits.deadlineMs > 0) {
      const std::int64_t left = limits.deadlineMs - Ms(Clock::now() - started);
      if (left < static_cast<std::int64_t>(receive)) {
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

  // The answer's status and announced length, before any body byte.
  static Ending CheckHead(HINTERNET request, const TTransferLimits& limits,
                          std::int64_t& announced) {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!HttpQueryInfoA(request,
                        HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code,
                        &size, nullptr) ||
        code < 200 || code > 399) {
      return Failure("HTTP status " + std::to_string(code));
    }
    char text[32];
    size = sizeof text;
    std::uint64_t length = 0;
    if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size,
                       nullptr)) {
      const auto [end, error] = std::from_chars(text, text + size, length);
      if (error == std::errc() && end == text + size) {
        announced = static_cast<std::int64_t>(
            std::min<std::uint64_t>(length, INT64_MAX));
      }
    }
    if (limits.maxBody >= 0 && announced > limits.maxBody) {
      return Failure("announced body of " + std::to_string(announced) +
                     " bytes is over " + std::to_string(limits.maxBody));
    }
    return Ending{true, ""};
  }

  // Takes the delivery from the shared bucket, waiting while it is empty;
  // false when the transfer or the engine ends meanwhile.
  bool WaitForCap(Transfer& t, DWORD bytes) {
    std::unique_lock<std::mutex> lock(capMutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      cap_.SetRate(rateWanted_, now);
      if (cap_.Take(bytes, now)) return true;
      lock.unlock();
      if (Stopping(t)) return false;
      std::this_thread::sleep_for(kCapWait);
      lock.lock();
    }
  }

  static Ending Failure(std::string why) {
    return Ending{false, std::move(why)};
  }
  static Ending Failure(DWORD error, DWORD code, const std::string& text) {
    return Failure("eCode: " + std::to_string(error) +
                   " code: " + std::to_string(code) + " error: " + text);
  }
  // Right after the failed call: WinInet's number and text for it, as the
  // request service logs them.
  static Ending TransportFailure(DWORD error) {
    DWORD code = 0;
    char text[256];
    DWORD length = sizeof text;
    if (!InternetGetLastResponseInfoA(&code, text, &length)) length = 0;
    return Failure(
        error, code,
        length > 0 ? std::string(text, length) : WinInetErrorText(error));
  }

  void Finish(Transfer& t, Ending ending) {
    std::string failure;
    if (!ending.ok && !ending.failure.empty()) {
      // Transport errors read as the request service's lines do.
      const bool coded = ending.failure.compare(0, 7, "eCode: ") == 0;
      failure = "HTTP request " + std::to_string(t.id) +
                " failed: " + t.request.url + (coded ? " " : " - ") +
                ending.failure;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(t.id);
    if (it == table_.end()) return;  // cancelled meanwhile
    Entry& entry = it->second;
    entry.status = ending.ok ? TRequestStatus::kDone : TRequestStatus::kFailed;
    entry.failure = std::move(failure);
    entry.received = t.received;
    entry.transfer.reset();
  }

  WinInetHandle session_;
  std::atomic<std::uint32_t> connectMs_{0};
  std::atomic<std::uint32_t> receiveMs_{0};
  std::atomic<std::int64_t> rateWanted_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::int32_t lastId_ = 0;
  std::map<std::int32_t, Entry> table_;
  std::deque<std::shared_ptr<Transfer>> pending_;

  std::mutex capMutex_;
  RateCap cap_;

  std::vector<std::thread> workers_;  // last: start once the rest is there
};

}  // namespace

std::unique_ptr<TransferEngine> MakeTransferEngine(
    const std::string& agent, const THTTPTimeouts& timeouts, int connections) {
  auto engine =
      std::make_unique<WinInetTransferEngine>(agent, timeouts, connections);
  if (!engine->ok()) return nullptr;
  return engine;
}

}  // namespace vellumtide
