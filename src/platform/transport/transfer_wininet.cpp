// The transfer engine over WinInet's synchronous calls: one worker thread
// per connection slot takes the queued transfers in turn, so at most that
// many GETs are in flight, over the session's kept-alive connections (and
// HTTP/2 where the system's WinInet offers it). Each worker owns the
// handles it opens; a cancelled or ended engine is noticed between pieces
// of a body, and WinInet's receive time-out bounds every wait in between.
#include <windows.h>
#include <wininet.h>

#include <atomic>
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

#include "net/rate_cap.h"
#include "net/transfer_engine.h"
#include "platform/transport/transfer_wininet_get.h"
#include "platform/transport/transfer_wininet_handles.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;

// How often a worker held by the cap looks again.
constexpr std::chrono::milliseconds kCapWait{5};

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

  // What a GET hands over to the transfer it runs for.
  struct TransferWorker : WinInetGetWorker {
    TransferWorker(WinInetTransferEngine& e, Transfer& t)
        : engine(e), transfer(t) {}
    bool Stopping() override { return engine.Stopping(transfer); }
    void Answered() override { transfer.answered = true; }
    Delivery Deliver(const char* data, DWORD size) override {
      if (!engine.WaitForCap(transfer, size)) return Delivery::kStopped;
      std::lock_guard<std::mutex> lock(transfer.sinkMutex);
      if (transfer.cancelled) return Delivery::kStopped;
      if (!transfer.sink->Write(data, size)) return Delivery::kRefused;
      transfer.received += size;
      return Delivery::kTaken;
    }
    WinInetTransferEngine& engine;
    Transfer& transfer;
  };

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
      TransferWorker worker{*this, *transfer};
      WinInetGetEnding ending =
          RunWinInetGet(connections, transfer->id, transfer->request,
                        connectMs_, receiveMs_, worker);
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

  void Finish(Transfer& t, WinInetGetEnding ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(t.id);
    if (it == table_.end()) return;  // cancelled meanwhile
    Entry& entry = it->second;
    entry.status = ending.ok ? TRequestStatus::kDone : TRequestStatus::kFailed;
    entry.failure = std::move(ending.failure);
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
