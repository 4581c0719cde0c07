#include "net/http_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "lib/crit_sect.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/thread_registry.h"
#include "net/http_requests.h"
#include "net/post_format.h"

namespace vellumtide {

namespace {

constexpr std::uint32_t kChunk = 16384;
// Bodies from this size on get their pages readied ahead (see PageWarmer),
// up to 256 MiB, the largest file an update holds: an announcement alone
// never makes more memory resident than such a file would.
constexpr std::uint64_t kWarmFrom = 1 << 20;
constexpr std::uint64_t kWarmUpTo = std::uint64_t{1} << 28;
// A handle whose reads keep failing will not recover; this many in a row end
// the transfer.
constexpr int kMaxFailedReads = 3;

std::string Num(std::int64_t value) { return std::to_string(value); }

// Why a transfer that has run `elapsed` ms for `total` bytes must end, or
// "" while it is within its limits.
std::string PassedLimit(const TTransferLimits& limits, std::uint32_t elapsed,
                        std::int32_t total) {
  if (limits.deadlineMs > 0 && elapsed > limits.deadlineMs) return "timed out";
  if (limits.minBytesPerSecond > 0 && elapsed > limits.minRateAfterMs &&
      std::int64_t{total} * 1000 <
          std::int64_t{limits.minBytesPerSecond} * elapsed) {
    return "too slow";
  }
  return "";
}

// How long the response headers of a transfer that has run `elapsed` ms
// may still take (0: no bound but the receive time-out). Until they are in
// no body byte has come, so a minimum rate ends the wait once its grace is
// over. A second past the limit: a server that sends nothing at all still
// ends in the receive time-out's line where the two coincide (the list's
// rate grace and the receive time-out are both 30 s).
std::uint32_t HeadersWithinMs(const TTransferLimits& limits,
                              std::uint32_t elapsed) {
  const bool deadline = limits.deadlineMs > 0;
  const bool rate = limits.minBytesPerSecond > 0;
  if (!deadline && !rate) return 0;
  std::uint32_t end = deadline ? limits.deadlineMs : limits.minRateAfterMs;
  if (rate) end = std::min(end, limits.minRateAfterMs);
  constexpr std::uint32_t kPast = 1000;
  return elapsed >= end ? kPast : end - elapsed + kPast;
}

}  // namespace

void THTTPThread::Start() {
  std::thread([this] {
    const std::shared_ptr<THTTPState> state = state_;
    {
      std::unique_ptr<THTTPThread> self(this);
      self->Execute();
    }
    state->WorkerEnded();
  }).detach();
}

void THTTPThread::Execute() {
  bool registered = false;
  try {
    RegisterThread("HTTP-" + Num(request.id));
    registered = true;
  } catch (const std::exception&) {
    // A full registry costs the thread its name, not the transfer.
  }
  TTransfer transfer;
  TOutcome outcome;
  try {
    {
      CritSectGuard guard(state_->HTTPLock);
      request.thread = this;
    }
    outcome =
        request.postData.empty() ? ExecuteGet(transfer) : ExecutePost(transfer);
  } catch (...) {
    // Whatever broke, the slot must still reach a terminal status.
    if (!transfer.published) {
      transfer.failed = true;
      try {
        outcome = FinalStep(transfer);
      } catch (...) {
      }
    }
  }
  try {
    if (outcome.status == TRequestStatus::kDone) {
      LogMessage("Request " + Num(outcome.id) + " completed, " +
                 Num(outcome.received) + " bytes received: " + outcome.excerpt);
    }
    if (registered) UnregisterThread();
  } catch (...) {
    // Nothing left to publish; an escaping exception would end the program.
  }
}

THTTPThread::TOutcome THTTPThread::ExecuteGet(TTransfer& t) {
  LogMessage("GET " + Num(request.id) + ": " + request.url);
  InetHandle session;
  {
    CritSectGuard guard(state_->HTTPLock);
    session = state_->HTTPSession;
  }
  InetHandle handle =
      InetOpenUrl(session, request.url,
                  HeadersWithinMs(request.limits, TickCount() - t.startedMs));
  {
    CritSectGuard guard(state_->HTTPLock);
    request.handle = handle;
    request.started = TickCount();
    if (handle == nullptr) {
      t.failed = true;
      const std::uint32_t code = InetLastError();
      std::uint32_t number = 0;
      std::string text;
      InetLastResponseInfo(number, text);
      // Headers that passed the limits say so in InTime's line.
      if (code != kInetErrorOperationCancelled || InTime(t)) {
        ForceLogMessage("HTTP request " + Num(request.id) +
                        " failed: " + request.url +
                        " eCode: " + Num(static_cast<std::int32_t>(code)) +
                        " code: " + Num(static_cast<std::int32_t>(number)));
      }
    } else {
      request.status.store(TRequestStatus::kReceiving,
                           std::memory_order_relaxed);
      std::uint32_t status = 0;
      if (!InetQueryStatusCode(handle, status) || status < 200 ||
          status > 399) {
        t.failed = true;
      }
    }
  }
  if (handle == nullptr) return FinalStep(t);
  ReadLoop(handle, t, true);
  InetCloseHandle(handle);
  return FinalStep(t);
}

THTTPThread::TOutcome THTTPThread::ExecutePost(TTransfer& t) {
  LogMessage("POST " + Num(request.id) + ": " + request.url +
             " :: " + request.postData.substr(0, 70));
  InetHandle handle = OpenPostRequest(t);
  if (handle == nullptr) return FinalStep(t);

  const std::string headers =
      PostHeaderText(request.postData, request.contentType);
  if (!InetSendRequest(
          handle, headers, request.postData,
          HeadersWithinMs(request.limits, TickCount() - t.startedMs))) {
    t.failed = true;
    const std::uint32_t code = InetLastError();
    if (code != kInetErrorOperationCancelled || InTime(t)) {
      ForceLogMessage("HTTP request send failed: " + request.url +
                      " eCode: " + Num(static_cast<std::int32_t>(code)));
    }
    InetCloseHandle(handle);
    return FinalStep(t);
  }
  request.status.store(TRequestStatus::kReceiving, std::memory_order_relaxed);
  ReadLoop(handle, t, false);
  InetCloseHandle(handle);
  return FinalStep(t);
}

InetHandle THTTPThread::OpenPostRequest(TTransfer& t) {
  const TPostTarget target = SplitPostUrl(request.url);
  CritSectGuard guard(state_->HTTPLock);
  for (int i = 0; i < kMaxConnections; ++i) {
    THTTPConnection& c = state_->Connections[i];
    if (c.handle != nullptr && c.host == target.host && c.port == target.port &&
        c.secure == target.secure) {
      c.idle = false;
      t.entry = i;
      break;
    }
  }
  if (t.entry < 0) {
    InetHandle connection = InetConnect(state_->HTTPSession, target.host,
                                        target.port, target.secure);
    if (connection == nullptr) {
      t.failed = true;
      const std::uint32_t code = InetLastError();
      std::uint32_t number = 0;
      std::string text;
      if (!InetLastResponseInfo(number, text)) text = "(too long)";
      ForceLogMessage("HTTP request failed: " + request.url +
                      " eCode: " + Num(static_cast<std::int32_t>(code)) +
                      " code: " + Num(static_cast<std::int32_t>(number)) +
                      " error: " + text);
      return nullptr;
    }
    for (int i = 0; i < kMaxConnections && t.entry < 0; ++i) {
      if (state_->Connections[i].handle == nullptr) t.entry = i;
    }
    for (int i = 0; i < kMaxConnections && t.entry < 0; ++i) {
      if (state_->Connections[i].idle) {
        InetCloseHandle(state_->Connections[i].handle);
        t.entry = i;
      }
    }
    if (t.entry < 0) {
      t.failed = true;
      ForceLogMessage("Error: out of connection handles!");
      InetCloseHandle(connection);  // nobody would ever use it
      return nullptr;
    }
    THTTPConnection& c = state_->Connections[t.entry];
    c.handle = connection;
    c.host = target.host;
    c.port = target.port;
    c.secure = target.secure;
    c.idle = false;
  }
  t.connection = state_->Connections[t.entry].handle;
  InetHandle handle = InetOpenPostRequest(t.connection, target.path);
  if (handle == nullptr) {
    t.failed = true;
    ForceLogMessage("HTTP request open failed: " + request.url + " eCode: " +
                    Num(static_cast<std::int32_t>(InetLastError())));
    return nullptr;
  }
  if (request.timeout > 0) {
    const auto ms = static_cast<std::uint32_t>(request.timeout);
    InetSetTimeout(handle, InetTimeout::kReceive, ms);
    InetSetTimeout(handle, InetTimeout::kSend, ms);
  }
  return handle;
}

bool THTTPThread::AnnouncedFits(const InetHandle& handle, TTransfer& t) {
  const std::int64_t maxBody = request.limits.maxBody;
  std::uint64_t announced = 0;
  if (!InetQueryContentLength(handle, announced)) return true;
  if (maxBody >= 0 && announced > static_cast<std::uint64_t>(maxBody)) {
    ForceLogMessage("HTTP request " + Num(request.id) + " refused: " +
                    Num(static_cast<std::int64_t>(
                        std::min<std::uint64_t>(announced, INT64_MAX))) +
                    " bytes announced, at most " + Num(maxBody) + " taken");
    t.tooLarge = true;
    return false;
  }
  // With the length known the buffer is allocated once, instead of being
  // copied at every doubling and then once more into the response.
  if (announced <= static_cast<std::uint64_t>(
                       std::numeric_limits<std::int32_t>::max() - kChunk)) {
    try {
      t.buffer.reserve(static_cast<std::size_t>(announced) + kChunk);
      // A large body's pages are readied ahead of the reads, off this
      // thread, so that the read loop keeps its pace.
      if (announced >= kWarmFrom && announced <= kWarmUpTo) {
        t.warmer.Start(t.buffer.data(), t.buffer.capacity());
      }
    } catch (const std::bad_alloc&) {
      // Grow as the bytes come, then.
    }
  }
  return true;
}

namespace {

// A read returns only when its buffer is full or the body ends, so a
// trickle holds it: this watch closes the handle once the transfer passes
// its limits, which makes the waiting read fail at once (inet.h). Without
// a deadline or a rate there is nothing to watch and no thread.
class ReadWatch {
 public:
  ReadWatch(InetHandle handle, const TTransferLimits& limits,
            std::uint32_t startedMs)
      : handle_(std::move(handle)), limits_(limits), startedMs_(startedMs) {
    if (limits.deadlineMs > 0 || limits.minBytesPerSecond > 0) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~ReadWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  void Received(std::int32_t total) {
    total_.store(total, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::milliseconds kCheckEvery{100};

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!changed_.wait_for(lock, kCheckEvery, [this] { return stopped_; })) {
      if (!PassedLimit(limits_, TickCount() - startedMs_,
                       total_.load(std::memory_order_relaxed))
               .empty()) {
        InetCloseHandle(handle_);
        return;
      }
    }
  }

  InetHandle handle_;
  const TTransferLimits limits_;
  const std::uint32_t startedMs_;
  std::atomic<std::int32_t> total_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

bool THTTPThread::InTime(const TTransfer& t) {
  const std::uint32_t elapsed = TickCount() - t.startedMs;
  const std::string passed = PassedLimit(request.limits, elapsed, t.total);
  if (passed.empty()) return true;
  ForceLogMessage("HTTP request " + Num(request.id) + " " + passed + ": " +
                  Num(t.total) + " bytes in " + Num(elapsed) + " ms");
  return false;
}

void THTTPThread::ReadLoop(const InetHandle& handle, TTransfer& t,
                           bool reportProgress) {
  if (!AnnouncedFits(handle, t)) {
    t.failed = true;
    return;
  }
  // One byte past the limit is read when the body goes on, and is how the
  // loop knows that it does.
  const std::int64_t maxBody = request.limits.maxBody;
  ReadWatch watch(handle, request.limits, t.startedMs);
  int failedReads = 0;
  for (;;) {
    if (t.total > std::numeric_limits<std::int32_t>::max() -
                      static_cast<std::int32_t>(kChunk)) {
      t.failed = true;  // the byte count could not hold more
      return;
    }
    if (!InTime(t)) {
      t.failed = true;
      return;
    }
    std::uint32_t chunk = kChunk;
    if (maxBody >= 0) {
      chunk = static_cast<std::uint32_t>(
          std::min<std::int64_t>(kChunk, maxBody + 1 - t.total));
    }
    const std::size_t needed = static_cast<std::size_t>(t.total) + chunk;
    // A body longer than announced moves the buffer.
    if (needed > t.buffer.capacity()) t.warmer.Wait();
    t.buffer.resize(needed);
    std::uint32_t read = 0;
    if (InetReadFile(handle, t.buffer.data() + t.total, chunk, read)) {
      failedReads = 0;
      if (read == 0) {
        t.readToEnd = true;
        return;
      }
      t.total += static_cast<std::int32_t>(read);
      watch.Received(t.total);
      if (reportProgress) {
        request.received.store(t.total, std::memory_order_relaxed);
      }
      if (maxBody >= 0 && t.total > maxBody) {
        ForceLogMessage("HTTP request " + Num(request.id) +
                        " refused: body over " + Num(maxBody) + " bytes");
        t.tooLarge = true;
        t.failed = true;
        return;
      }
    } else {
      // A read the watch cut short says why in its own line.
      if (!InTime(t)) {
        t.failed = true;
        return;
      }
      ForceLogMessage("HTTP request error: " +
                      Num(static_cast<std::int32_t>(InetLastError())));
      t.failed = true;
      if (++failedReads >= kMaxFailedReads) return;
    }
    SleepMs(1);
  }
}

THTTPThread::TOutcome THTTPThread::FinalStep(TTransfer& t) {
  t.warmer.Wait();
  CritSectGuard guard(state_->HTTPLock);
  t.buffer.resize(static_cast<std::size_t>(t.total));
  request.response = std::move(t.buffer);
  request.tooLarge = t.tooLarge;
  t.buffer = std::string();
  request.received.store(static_cast<std::int32_t>(request.response.size()),
                         std::memory_order_relaxed);
  // The entry may have been evicted and refilled meanwhile; only our own
  // connection becomes idle.
  if (t.entry >= 0 && t.readToEnd &&
      state_->Connections[t.entry].handle == t.connection) {
    state_->Connections[t.entry].idle = true;
  }
  t.connection.reset();
  request.thread = nullptr;
  request.handle.reset();
  TOutcome outcome;
  outcome.id = request.id;
  outcome.received = request.received.load(std::memory_order_relaxed);
  outcome.excerpt = request.response.substr(0, 60);
  outcome.status = t.failed ? TRequestStatus::kFailed : TRequestStatus::kDone;
  t.published = true;
  if (request.abandoned) {
    // Nobody will collect it: the slot is free at once.
    ReleaseRequestSlot(request);
    return outcome;
  }
  request.status.store(outcome.status, std::memory_order_relaxed);
  return outcome;
}

}  // namespace vellumtide
