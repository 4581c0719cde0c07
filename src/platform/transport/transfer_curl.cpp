// The transfer engine over libcurl's multi interface: one thread drives every
// transfer through one multi handle, whose connection cache keeps the
// connections alive between requests. The bandwidth cap pauses a transfer
// whose delivery the shared bucket cannot take, and the loop resumes the
// paused ones, in turn, as the bucket fills.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/inet.h"
#include "net/rate_cap.h"
#include "net/transfer_engine.h"
#include "platform/transport/curl_errors.h"
#include "platform/transport/curl_url.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
// libcurl's receive buffer per transfer: what one delivery to a sink holds.
constexpr long kReceiveBuffer = 64 * 1024;
// How long the loop sleeps when nothing wakes it: paused transfers are
// looked at every few ms, everything else every 100 ms.
constexpr int kPausedWaitMs = 5;
constexpr int kIdleWaitMs = 100;
// A transfer that has had no answer yet waits its turn behind the others;
// it fails only when nothing at all has moved for the receive time-out, or
// after this long.
constexpr std::chrono::minutes kLongestTurn{10};

std::int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class CurlTransferEngine;

// One transfer. The fields below the mutex line are the engine thread's.
struct Transfer {
  std::int32_t id = 0;
  TransferRequest request;
  std::shared_ptr<TransferSink> sink;
  CurlTransferEngine* engine = nullptr;
  // Written by the engine thread, read by Poll.
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> answered{false};

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool paused = false;
  bool checkedHead = false;
  Clock::time_point added;
  Clock::time_point firstByte;  // of the answer's headers
  Clock::time_point lastActivity;
  // Our own reason to end it: the log's line, in the request service's
  // words where it has the same reason.
  std::string failure;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

class CurlTransferEngine : public TransferEngine {
 public:
  CurlTransferEngine(std::string agent, const THTTPTimeouts& timeouts,
                     int connections)
      : agent_(std::move(agent)) {
    SetTimeouts(timeouts);
    globalOk_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!globalOk_) return;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(connections));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                      static_cast<long>(connections));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING,
                      static_cast<long>(CURLPIPE_MULTIPLEX));
    worker_ = std::thread([this] { Run(); });
  }

  ~CurlTransferEngine() override {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      curl_multi_wakeup(multi_);
      worker_.join();
    }
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
    }
    active_.clear();
    pending_.clear();
    table_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (globalOk_) curl_global_cleanup();
  }

  bool ok() const { return worker_.joinable(); }

  std::int32_t Start(const TransferRequest& request,
                     std::shared_ptr<TransferSink> sink) override {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = request;
    transfer->sink = std::move(sink);
    transfer->engine = this;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transfer->id = ++lastId_;
      table_[transfer->id] = {transfer, TRequestStatus::kStarted, ""};
      pending_.push_back(transfer);
    }
    curl_multi_wakeup(multi_);
    return transfer->id;
  }

  TransferResult Poll(std::int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(id);
    TransferResult result;
    if (it == table_.end()) {
      result.status = TRequestStatus::kFailed;
      result.failure = "HTTP: request not found, ID=" + std::to_string(id);
      return result;
    }
    Entry& entry = it->second;
    result.status = entry.status;
    if (entry.transfer != nullptr) {
      result.received = entry.transfer->received;
      if (result.status == TRequestStatus::kStarted &&
          entry.transfer->answered) {
        result.status = TRequestStatus::kReceiving;
      }
    }
    result.failure = entry.failure;
    if (IsFinal(result.status)) {
      result.received = entry.received;
      table_.erase(it);
    }
    return result;
  }

  void Cancel(std::int32_t id) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (table_.erase(id) == 0) return;
    cancelled_.push_back(id);
    // The next pass of the loop takes it off and lets go of its sink.
    const std::uint64_t wanted = startedPass_ + 1;
    curl_multi_wakeup(multi_);
    passDone_.wait(lock, [&] { return donePass_ >= wanted || stop_; });
  }

  void SetTimeouts(const THTTPTimeouts& timeouts) override {
    connectMs_ = timeouts.connect;
    receiveMs_ = timeouts.receive;
  }

  void SetRateCap(std::int64_t bytesPerSecond) override {
    rateWanted_ = bytesPerSecond;
    curl_multi_wakeup(multi_);
  }

 private:
  struct Entry {
    // Null once final: the engine thread has let go of it.
    std::shared_ptr<Transfer> transfer;
    TRequestStatus status = TRequestStatus::kStarted;
    std::string failure;
    std::int64_t received = 0;
  };

  template <typename T>
  static bool Set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
  }

  bool Attach(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    const std::string& url = t.request.url;
    const bool secure = IsHttpsUrl(url);
    const std::string caFile = TestCaFile();
    for (const char* line : {"Pragma: no-cache", "Cache-Control: no-cache"}) {
      curl_slist* grown = curl_slist_append(t.headers, line);
      if (grown == nullptr) return false;
      t.headers = grown;
    }
    CURL* e = t.easy;
    const bool ok =
        Set(e, CURLOPT_URL, EscapeUrlBytes(url).c_str()) &&
        Set(e, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http") &&
        Set(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http") &&
        Set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
        Set(e, CURLOPT_MAXREDIRS, kMaxRedirects) &&
        Set(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
        Set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
        (caFile.empty() || Set(e, CURLOPT_CAINFO, caFile.c_str())) &&
        Set(e, CURLOPT_NOSIGNAL, 1L) &&
        Set(e, CURLOPT_USERAGENT, agent_.c_str()) &&
        Set(e, CURLOPT_HTTPHEADER, t.headers) &&
        Set(e, CURLOPT_ERRORBUFFER, t.errorBuffer) &&
        // HTTP/2 where TLS offers it; plain HTTP stays 1.1.
        Set(e, CURLOPT_HTTP_VERSION,
            static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
        Set(e, CURLOPT_PIPEWAIT, 1L) &&
        Set(e, CURLOPT_BUFFERSIZE, kReceiveBuffer) &&
        Set(e, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(connectMs_.load())) &&
        Set(e, CURLOPT_WRITEFUNCTION, &CurlTransferEngine::OnWrite) &&
        Set(e, CURLOPT_WRITEDATA, &t) &&
        Set(e, CURLOPT_HEADERFUNCTION, &CurlTransferEngine::OnHeader) &&
        Set(e, CURLOPT_HEADERDATA, &t) && Set(e, CURLOPT_PRIVATE, &t) &&
        (t.request.limits.deadlineMs == 0 ||
         Set(e, CURLOPT_TIMEOUT_MS,
             static_cast<long>(t.request.limits.deadlineMs)));
    if (!ok) return false;
    const Clock::time_point now = Clock::now();
    t.added = t.lastActivity = now;
    return curl_multi_add_handle(multi_, e) == CURLM_OK;
  }

  // The answer's status and announced length, checked once, before the
  // first body byte (or at the end of an empty body).
  static bool CheckHead(Transfer& t) {
    if (t.checkedHead) return true;
    t.checkedHead = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 399) {
      t.failure = Line(t, "failed: " + t.request.url + " - HTTP status " +
                              std::to_string(code));
      return false;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::int64_t maxBody = t.request.limits.maxBody;
    if (maxBody >= 0 && announced > maxBody) {
      t.failure = Line(t, "refused: " + std::to_string(announced) +
                              " bytes announced, at most " +
                              std::to_string(maxBody) + " taken");
      return false;
    }
    return true;
  }

  static size_t OnHeader(char*, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (!t.answered) t.firstByte = now;
    t.answered = true;
    t.lastActivity = now;
    t.engine->lastAnyActivity_ = now;
    return size * count;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    CurlTransferEngine& engine = *t.engine;
    const std::size_t total = size * count;
    if (!CheckHead(t)) return 0;
    const Clock::time_point now = Clock::now();
    if (!engine.cap_.Take(total, now)) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.lastActivity = now;
    engine.lastAnyActivity_ = now;
    const std::int64_t received = t.received + static_cast<std::int64_t>(total);
    const std::int64_t maxBody = t.request.limits.maxBody;
    if (maxBody >= 0 && received > maxBody) {
      t.failure =
          Line(t, "refused: body over " + std::to_string(maxBody) + " bytes");
      return 0;
    }
    if (!t.sink->Write(data, total)) return 0;
    t.received = received;
    return total;
  }

  // "HTTP request <id> " + what.
  static std::string Line(const Transfer& t, const std::string& what) {
    return "HTTP request " + std::to_string(t.id) + " " + what;
  }

  // Our own time bounds: a stall, a trickle, a turn that never comes.
  std::string Overdue(const Transfer& t, Clock::time_point now) const {
    if (t.paused) return "";
    const TTransferLimits& limits = t.request.limits;
    const std::uint32_t receiveMs = receiveMs_;
    if (!t.answered) {
      // Quiet since it was added: an engine that sat idle longer than the
      // time-out (the check of a large game, a Retry) must not fail the
      // next transfer before it had its chance.
      const Clock::time_point since = std::max(lastAnyActivity_, t.added);
      if (Ms(now - since) >= receiveMs || now - t.added >= kLongestTurn) {
        return Line(t, "failed: " + t.request.url +
                           " eCode: " + std::to_string(kInetErrorTimeout) +
                           " code: 0 - no answer within " +
                           std::to_string(Ms(now - t.added)) + " ms");
      }
      return "";
    }
    if (Ms(now - t.lastActivity) >= receiveMs) {
      return "HTTP request error: " + std::to_string(kInetErrorTimeout);
    }
    const std::int64_t elapsed = Ms(now - t.firstByte);
    if (limits.minBytesPerSecond > 0 && elapsed >= limits.minRateAfterMs &&
        elapsed > 0 && t.received * 1000 / elapsed < limits.minBytesPerSecond) {
      return Line(t, "too slow: " + std::to_string(t.received) + " bytes in " +
                         std::to_string(elapsed) + " ms");
    }
    return "";
  }

  void Finish(Transfer& t, CURLcode result) {
    std::string failure = t.failure;
    if (failure.empty() && result == CURLE_OK && !CheckHead(t)) {
      failure = t.failure;
    }
    // A sink's refusal is the sink's to tell.
    if (failure.empty() && result != CURLE_OK && result != CURLE_WRITE_ERROR) {
      const std::uint32_t code = InetErrorFromCurl(result);
      if (result == CURLE_OPERATION_TIMEDOUT &&
          t.request.limits.deadlineMs > 0) {
        failure =
            Line(t, "timed out: " + std::to_string(t.received) + " bytes in " +
                        std::to_string(Ms(Clock::now() - t.added)) + " ms");
      } else if (t.answered) {
        // Cut off in the body, as a read of the request service fails.
        failure = "HTTP request error: " + std::to_string(code);
      } else {
        failure = Line(
            t, "failed: " + t.request.url + " eCode: " + std::to_string(code) +
                   " code: " + std::to_string(static_cast<int>(result)) +
                   " error: " +
                   (t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer)
                                             : curl_easy_strerror(result)));
      }
    }
    const bool failed = result != CURLE_OK || !failure.empty();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(t.id);
    if (it == table_.end()) return;  // cancelled meanwhile
    Entry& entry = it->second;
    entry.status = failed ? TRequestStatus::kFailed : TRequestStatus::kDone;
    entry.failure = failure;
    entry.received = t.received;
    entry.transfer.reset();
  }

  void Remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
  }

  void Run() {
    lastAnyActivity_ = Clock::now();
    for (;;) {
      std::uint64_t pass = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
        pass = ++startedPass_;
      }
      const int waitMs = RunPass();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        donePass_ = pass;
      }
      passDone_.notify_all();
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
    passDone_.notify_all();
  }

  // One pass of the loop; what it lets go of is gone when it returns. How
  // long to wait for the network before the next.
  int RunPass() {
    std::vector<std::shared_ptr<Transfer>> added;
    std::vector<std::int32_t> cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      added.swap(pending_);
      cancelled.swap(cancelled_);
    }
    for (std::shared_ptr<Transfer>& t : added) {
      if (Attach(*t)) {
        CURL* easy = t->easy;
        active_[easy] = std::move(t);
      } else {
        t->failure = Line(*t, "failed: " + t->request.url + " - cannot set up");
        Finish(*t, CURLE_FAILED_INIT);
      }
    }
    for (const std::int32_t id : cancelled) {
      for (auto& [easy, t] : active_) {
        if (t->id == id) {
          Remove(easy);
          break;
        }
      }
    }
    Clock::time_point now = Clock::now();
    cap_.SetRate(rateWanted_, now);
    Resume(now);

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      const std::shared_ptr<Transfer> t = it->second;
      const CURLcode result = msg->data.result;
      Remove(msg->easy_handle);
      Finish(*t, result);
    }
    now = Clock::now();
    std::vector<CURL*> overdue;
    bool anyPaused = false;
    for (auto& [easy, t] : active_) {
      anyPaused = anyPaused || t->paused;
      std::string why = Overdue(*t, now);
      if (!why.empty()) {
        t->failure = std::move(why);
        overdue.push_back(easy);
      }
    }
    for (CURL* easy : overdue) {
      const std::shared_ptr<Transfer> t = active_[easy];
      Remove(easy);
      Finish(*t, CURLE_OPERATION_TIMEDOUT);
    }
    return anyPaused ? kPausedWaitMs : kIdleWaitMs;
  }

  // Resumes paused transfers while the bucket has room, starting after the
  // one resumed first last time, so that each gets its turn.
  void Resume(Clock::time_point now) {
    if (active_.empty()) return;
    std::vector<Transfer*> paused;
    for (auto& [easy, t] : active_) {
      if (t->paused) paused.push_back(t.get());
    }
    if (paused.empty()) return;
    const std::size_t first = nextResume_++ % paused.size();
    for (std::size_t i = 0; i < paused.size(); ++i) {
      if (!cap_.Take(0, now)) return;
      Transfer& t = *paused[(first + i) % paused.size()];
      t.paused = false;
      t.lastActivity = now;
      // Hands the held delivery over again, which may pause it anew.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
  }

  const std::string agent_;
  std::atomic<std::uint32_t> connectMs_{0};
  std::atomic<std::uint32_t> receiveMs_{0};
  bool globalOk_ = false;
  CURLM* multi_ = nullptr;

  std::mutex mutex_;
  bool stop_ = false;
  std::int32_t lastId_ = 0;
  std::map<std::int32_t, Entry> table_;
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::vector<std::int32_t> cancelled_;
  std::atomic<std::int64_t> rateWanted_{0};
  std::condition_variable passDone_;
  std::uint64_t startedPass_ = 0;
  std::uint64_t donePass_ = 0;

  // The engine thread's.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  RateCap cap_;
  std::size_t nextResume_ = 0;
  Clock::time_point lastAnyActivity_;

  std::thread worker_;  // last: starts once the rest is there
};

}  // namespace

std::unique_ptr<TransferEngine> MakeTransferEngine(
    const std::string& agent, const THTTPTimeouts& timeouts, int connections) {
  auto engine =
      std::make_unique<CurlTransferEngine>(agent, timeouts, connections);
  if (!engine->ok()) return nullptr;
  return engine;
}

}  // namespace vellumtide
