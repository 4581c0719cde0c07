#include "net/http_requests.h"

#include <chrono>
#include <condition_variable>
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

TRequest Requests[kMaxRequests];
std::int32_t LastRequestID = 0;
TMyCriticalSection HTTPLock;
InetHandle HTTPSession;
THTTPConnection Connections[kMaxConnections];
THTTPTimeouts HTTPTimeouts;

namespace {

constexpr const char* kAgent = "ZAZUVO3_CLIENT";
// How long shutdown lets running workers fail after their session closed.
constexpr auto kWorkerGrace = std::chrono::seconds(5);

// Workers still running. A plain mutex: it only guards this count.
std::mutex workersMutex;
std::condition_variable workersChanged;
int runningWorkers = 0;

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

void ReleaseSlotStrings(TRequest& slot) {
  slot.url = std::string();
  slot.postData = std::string();
  slot.eventName = std::string();
  slot.response = std::string();
}

}  // namespace

void HTTPWorkerEnded() {
  std::lock_guard<std::mutex> lock(workersMutex);
  --runningWorkers;
  workersChanged.notify_all();
}

void HTTPInit() {
  if (HTTPSession == nullptr) {
    HTTPSession = InetOpen(kAgent);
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

void HTTPDone() {
  if (HTTPSession == nullptr) return;
  ForceLogMessage("HTTP terminating");
  CritSectGuard guard(HTTPLock);
  for (THTTPConnection& c : Connections) {
    if (c.handle == nullptr) continue;
    InetCloseHandle(c.handle);
    SleepMs(10);
  }
  InetCloseHandle(HTTPSession);
  ForceLogMessage("HTTP Done");
}

std::int32_t HTTPRequest(const std::string& url, const std::string& postData,
                         const std::string& eventName, std::int32_t timeout,
                         std::uint8_t contentType,
                         const TTransferLimits& limits) {
  CritSectGuard guard(HTTPLock);
  HTTPInit();
  TRequest* slot = nullptr;
  for (TRequest& r : Requests) {
    if (r.status.load(std::memory_order_relaxed) == 0) {
      slot = &r;
      break;
    }
  }
  if (slot == nullptr) throw EWarning("HTTP: too many HTTP requests");

  ++LastRequestID;
  slot->status.store(kRequestStarted, std::memory_order_relaxed);
  slot->id = LastRequestID;
  slot->received.store(0, std::memory_order_relaxed);
  slot->eventName = eventName;
  slot->url = url.compare(0, 7, "http://") == 0 || IsHttpsUrl(url)
                  ? url
                  : "http://" + url;
  slot->contentType = contentType;
  slot->postData = postData;
  slot->timeout = timeout;
  slot->limits = limits;
  slot->thread = nullptr;

  bool counted = false;
  try {
    auto worker = std::make_unique<THTTPThread>(*slot);
    {
      std::lock_guard<std::mutex> lock(workersMutex);
      ++runningWorkers;
    }
    counted = true;
    worker->Start();
    worker.release();  // the thread owns it now
  } catch (const std::exception& e) {
    if (counted) HTTPWorkerEnded();
    // Without a worker the slot would never end; give it back.
    slot->status.store(0, std::memory_order_relaxed);
    ReleaseSlotStrings(*slot);
    throw EError(std::string("HTTP: cannot start request thread: ") + e.what());
  }
  return slot->id;
}

std::int32_t GetRequestResult(std::int32_t id, std::string& response) {
  response.clear();
  CritSectGuard guard(HTTPLock);
  for (TRequest& r : Requests) {
    const std::int32_t status = r.status.load(std::memory_order_relaxed);
    if (status <= 0 || r.id != id) continue;
    if (status >= kRequestFailed) {
      response = std::move(r.response);
      r.response.clear();
      r.postData.clear();
      r.url.clear();
      r.status.store(0, std::memory_order_relaxed);
    }
    return status;
  }
  throw EWarning("HTTP: request not found, ID=" + std::to_string(id));
}

std::int32_t GetRequestProgress(std::int32_t id) {
  CritSectGuard guard(HTTPLock);
  for (TRequest& r : Requests) {
    const std::int32_t status = r.status.load(std::memory_order_relaxed);
    if ((status == kRequestReceiving || status == kRequestDone) && r.id == id) {
      return r.received.load(std::memory_order_relaxed);
    }
  }
  return -1;
}

void HTTPModuleStart() {
  InitCritSect(HTTPLock, "HTTPrequest", 60);
  for (THTTPConnection& c : Connections) c = THTTPConnection();
}

void HTTPModuleShutdown() {
  try {
    HTTPDone();
  } catch (const std::exception&) {
    // A log that cannot be written must not stop the shutdown.
  }
  // Unlike a Windows process, a Linux one runs its static destructors while
  // detached threads still run: give the workers, whose session is closed
  // now, a moment to fail and leave.
  {
    std::unique_lock<std::mutex> lock(workersMutex);
    workersChanged.wait_for(lock, kWorkerGrace,
                            [] { return runningWorkers == 0; });
  }
  DeleteCritSect(HTTPLock);
  for (TRequest& r : Requests) {
    const std::int32_t status = r.status.load(std::memory_order_relaxed);
    // A worker that is still running keeps its strings.
    if (status != kRequestStarted && status != kRequestReceiving) {
      ReleaseSlotStrings(r);
    }
  }
  for (THTTPConnection& c : Connections) c.host = std::string();
}

}  // namespace vellumtide
