/*
 * Runs HTTP transfers on worker threads and keeps each one in a slot of a fixed table until its
 * outcome is collected. HTTPRequest opens the session if need be, fills a free slot and starts a
 * worker on it. The caller then polls GetRequestResult, which frees the slot once the status is
 * final, or gives up through AbandonRequest. HTTPLock guards the table and the time-outs, while
 * workersMutex guards the count of running workers that the destructor waits on. Workers are
 * handed the shared state, so it can outlive the service.
 */
#include "net/http_requests.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "net/http_state.h"
#include "net/http_thread.h"
#include "net/inet.h"

namespace vellumtide {

namespace {

// How long shutdown lets running workers fail after their session closed.
constexpr auto kWorkerGrace = std::chrono::seconds(5);

// Eight digits and the closing NUL fill the nine bytes; 255 gives "000000FF".
std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

// The callers here hold HTTPLock, and that lock, not the relaxed store, makes these writes visible
// to the next user of the slot. The id stays behind, so a search by id must skip free slots.
void ReleaseRequestSlot(TRequest& slot) {
  slot.url = std::string();
  slot.postData = std::string();
  slot.response = std::string();
  slot.abandoned = false;
  slot.status.store(TRequestStatus::kFree, std::memory_order_relaxed);
}

void THTTPState::WorkerStarted() {
  std::lock_guard<std::mutex> lock(workersMutex);
  ++runningWorkers;
}

void THTTPState::WorkerEnded() {
  std::lock_guard<std::mutex> lock(workersMutex);
  --runningWorkers;
  workersChanged.notify_all();
}

// HTTPRequest calls this under HTTPLock for every request. The session is opened once, but the
// time-outs are set each time, which is how a change made by SetTimeouts takes effect from the
// next request. After a failed open the handle is still null, so the next request tries again.
void THTTPState::HTTPInit() {
  if (HTTPSession == nullptr) {
    HTTPSession = InetOpen(kRequestAgent);
    LogMessage("HTTP Init: " + Hex8(InetHandleValue(HTTPSession)));
    SleepMs(10);
  }
  if (HTTPSession == nullptr) {
    ForceLogMessage("HTTP: Internal Error 1 - " +
                    std::to_string(static_cast<std::int32_t>(InetLastError())));
    return;
  }
  InetSetTimeout(HTTPSession, InetTimeout::kConnect, HTTPTimeouts.connect);
  InetSetTimeout(HTTPSession, InetTimeout::kReceive, HTTPTimeouts.receive);
  InetSetTimeout(HTTPSession, InetTimeout::kSend, HTTPTimeouts.send);
}

void THTTPState::HTTPDone() {
  if (HTTPSession == nullptr) return;
  ForceLogMessage("HTTP terminating");
  // The cached connections are closed before the session they were opened under, and the lock
  // keeps the table functions out meanwhile.
  CritSectGuard guard(HTTPLock);
  for (THTTPConnection& c : Connections) {
    if (c.handle == nullptr) continue;
    InetCloseHandle(c.handle);
    SleepMs(10);
  }
  InetCloseHandle(HTTPSession);
  ForceLogMessage("HTTP Done");
}

RequestService::RequestService() : state_(std::make_shared<THTTPState>()) {
  InitCritSect(state_->HTTPLock, "HTTPrequest", 60);
}

RequestService::~RequestService() {
  THTTPState& s = *state_;
  try {
    s.HTTPDone();
  } catch (const std::exception&) {
    // A log that cannot be written must not stop the shutdown.
  }
  // Give the workers, whose session is closed now, a moment to fail and
  // leave before the service library behind their logging goes; one that
  // stays longer keeps the state it shares.
  {
    std::unique_lock<std::mutex> lock(s.workersMutex);
    // The condition is tested before any waiting, so with no worker running shutdown goes on at
    // once; otherwise each WorkerEnded wakes it to test again, for five seconds at most.
    s.workersChanged.wait_for(lock, kWorkerGrace,
                              [&s] { return s.runningWorkers == 0; });
  }
  DeleteCritSect(s.HTTPLock);
}

std::int32_t RequestService::StartGet(const std::string& url,
                                      const TTransferLimits& limits) {
  return HTTPRequest(url, "", 0, kContentText, limits);
}

std::int32_t RequestService::StartPost(const std::string& url,
                                       const std::string& body,
                                       std::uint8_t contentType,
                                       const TTransferLimits& limits) {
  return HTTPRequest(url, body, 0, contentType, limits);
}

std::int32_t RequestService::HTTPRequest(const std::string& url,
                                         const std::string& postData,
                                         std::int32_t timeout,
                                         std::uint8_t contentType,
                                         const TTransferLimits& limits) {
  THTTPState& s = *state_;
  CritSectGuard guard(s.HTTPLock);
  s.HTTPInit();
  TRequest* slot = nullptr;
  for (TRequest& r : s.Requests) {
    if (r.status.load(std::memory_order_relaxed) == TRequestStatus::kFree) {
      slot = &r;
      break;
    }
  }
  // No slot has been touched and no id used up by this point, so the caller can simply try again
  // later.
  if (slot == nullptr) throw EWarning("HTTP: too many HTTP requests");

  ++s.LastRequestID;
  // From here the slot counts as taken. The lock is held until the function returns, so no poll
  // sees it half filled.
  slot->status.store(TRequestStatus::kStarted, std::memory_order_relaxed);
  slot->id = s.LastRequestID;
  slot->received.store(0, std::memory_order_relaxed);
  slot->url = url.compare(0, 7, "http://") == 0 || IsHttpsUrl(url)
                  ? url
                  : "http://" + url;
  slot->contentType = contentType;
  slot->postData = postData;
  slot->timeout = timeout;
  slot->limits = limits;
  slot->tooLarge = false;
  // Fields left over from the slot's last request must be reset here: ReleaseRequestSlot does not
  // clear tooLarge, received or the limits.
  slot->abandoned = false;
  slot->thread = nullptr;

  bool counted = false;
  try {
    auto worker = std::make_unique<THTTPThread>(state_, *slot);
    // Counted before the thread starts, so that shutdown cannot overlook a worker that has just
    // begun.
    s.WorkerStarted();
    counted = true;
    worker->Start();
    worker.release();  // the thread owns it now
  } catch (const std::exception& e) {
    // Creating the worker can throw before it was counted; taking one off then would spoil the
    // count the destructor waits on.
    if (counted) s.WorkerEnded();
    // Without a worker the slot would never end; give it back.
    ReleaseRequestSlot(*slot);
    throw EError(std::string("HTTP: cannot start request thread: ") + e.what());
  }
  return slot->id;
}

TRequestStatus RequestService::GetRequestResult(std::int32_t id,
                                                std::string& response) {
  bool tooLarge = false;
  return GetRequestResult(id, response, tooLarge);
}

// Polling ends with the first final status: the body is moved out and the slot freed, so asking
// again for the same id raises the warning. While the request runs, response comes back empty.
TRequestStatus RequestService::GetRequestResult(std::int32_t id,
                                                std::string& response,
                                                bool& tooLarge) {
  response.clear();
  tooLarge = false;
  THTTPState& s = *state_;
  CritSectGuard guard(s.HTTPLock);
  for (TRequest& r : s.Requests) {
    const TRequestStatus status = r.status.load(std::memory_order_relaxed);
    if (status == TRequestStatus::kFree || r.id != id) continue;
    if (IsFinal(status)) {
      response = std::move(r.response);
      // Has to be read before the slot is released, since a free slot may be filled by another
      // request.
      tooLarge = status == TRequestStatus::kFailed && r.tooLarge;
      ReleaseRequestSlot(r);
    }
    return status;
  }
  throw EWarning("HTTP: request not found, ID=" + std::to_string(id));
}

std::int32_t RequestService::GetRequestProgress(std::int32_t id) {
  THTTPState& s = *state_;
  CritSectGuard guard(s.HTTPLock);
  for (TRequest& r : s.Requests) {
    const TRequestStatus status = r.status.load(std::memory_order_relaxed);
    // A request that has only started or has failed gives -1, as does an unknown id or one whose
    // result was already collected.
    if ((status == TRequestStatus::kReceiving ||
         status == TRequestStatus::kDone) &&
        r.id == id) {
      return r.received.load(std::memory_order_relaxed);
    }
  }
  return -1;
}

void RequestService::AbandonRequest(std::int32_t id) noexcept {
  THTTPState& s = *state_;
  try {
    CritSectGuard guard(s.HTTPLock);
    for (TRequest& r : s.Requests) {
      const TRequestStatus status = r.status.load(std::memory_order_relaxed);
      if (status == TRequestStatus::kFree || r.id != id) continue;
      if (IsFinal(status)) {
        ReleaseRequestSlot(r);
      } else {
        // The slot cannot be freed while a worker still uses it, so it is only marked and stays
        // taken until the worker ends.
        r.abandoned = true;
      }
      return;
    }
  } catch (...) {
    // A lock out of order is a fault of the caller's; the slot then stays
    // until the service goes.
  }
}

// This only stores the values; HTTPInit passes them to the session.
void RequestService::SetTimeouts(const THTTPTimeouts& timeouts) {
  CritSectGuard guard(state_->HTTPLock);
  state_->HTTPTimeouts = timeouts;
}

THTTPTimeouts RequestService::Timeouts() {
  CritSectGuard guard(state_->HTTPLock);
  return state_->HTTPTimeouts;
}

}  // namespace vellumtide
