// The shared state of one request service: the request table, the id
// counter, the lock, the session and the POST connection cache, and the
// count of running workers. The service and each of its workers hold it
// (shared), so that a worker still running when the service goes keeps
// what it writes into. Guarded by HTTPLock; see the field notes for the two
// values a worker writes without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/crit_sect.h"
#include "net/http_requests.h"
#include "net/inet.h"

namespace vellumtide {

class THTTPThread;

inline constexpr int kMaxRequests = 20;
inline constexpr int kMaxConnections = 4;

struct TRequest {
  std::int32_t id = 0;
  // Written by the worker without the lock (receiving, and received while a
  // GET reads): single 32-bit stores that readers may see late.
  std::atomic<TRequestStatus> status{TRequestStatus::kFree};
  std::atomic<std::int32_t> received{0};
  std::uint32_t started = 0;  // TickCount when a GET's URL was opened
  std::string url;            // always begins with "http://" or "https://"
  std::string postData;       // empty: GET
  std::string response;
  std::int32_t timeout = 0;  // POST: send and receive time-out, 0 = session's
  std::uint8_t contentType = 0;
  TTransferLimits limits;
  bool tooLarge = false;          // failed: the body passed limits.maxBody
  bool abandoned = false;         // its worker frees the slot as it ends
  THTTPThread* thread = nullptr;  // the worker while it runs
  InetHandle handle;              // GET: the URL handle while the body is read
};

// Gives a slot back to the table: its texts released, status kFree. Under
// HTTPLock.
void ReleaseRequestSlot(TRequest& slot);

struct THTTPConnection {
  InetHandle handle;
  std::string host;
  std::uint16_t port = 0;
  bool secure = false;
  bool idle = false;  // only idle entries may be evicted
};

// Slots 1 to 20 of the table are Requests[0] to Requests[19]; entries 1 to 4
// of the cache are Connections[0] to Connections[3].
struct THTTPState {
  TRequest Requests[kMaxRequests];
  std::int32_t LastRequestID = 0;
  TMyCriticalSection HTTPLock;  // "HTTPrequest", level 60
  InetHandle HTTPSession;
  THTTPConnection Connections[kMaxConnections];
  THTTPTimeouts HTTPTimeouts;

  // Opens the session on first use and applies its time-outs. Under
  // HTTPLock.
  void HTTPInit();
  // Closes the cached connections and the session; running workers are not
  // waited for, their next transport call fails.
  void HTTPDone();

  // Workers still running. A plain mutex: it only guards this count.
  std::mutex workersMutex;
  std::condition_variable workersChanged;
  int runningWorkers = 0;
  void WorkerStarted();
  // Called by a worker thread as the very last thing it does.
  void WorkerEnded();
};

}  // namespace vellumtide
