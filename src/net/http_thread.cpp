#include "net/http_thread.h"

#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "lib/crit_sect.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/thread_registry.h"
#include "net/event_man.h"
#include "net/http_requests.h"
#include "net/post_format.h"

namespace vellumtide {

namespace {

constexpr std::uint32_t kChunk = 16384;
// A handle whose reads keep failing will not recover; this many in a row end
// the transfer.
constexpr int kMaxFailedReads = 3;

std::string Num(std::int64_t value) { return std::to_string(value); }

}  // namespace

void THTTPThread::Start() {
  std::thread([this] {
    {
      std::unique_ptr<THTTPThread> self(this);
      self->Execute();
    }
    HTTPWorkerEnded();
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
      CritSectGuard guard(HTTPLock);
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
    if (outcome.status == kRequestDone) {
      LogMessage("Request " + Num(outcome.id) + " completed, " +
                 Num(outcome.received) + " bytes received: " + outcome.excerpt);
    }
    if (!outcome.eventName.empty()) {
      Signal(outcome.eventName.substr(0, 255), outcome.id);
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
    CritSectGuard guard(HTTPLock);
    session = HTTPSession;
  }
  InetHandle handle = InetOpenUrl(session, request.url);
  {
    CritSectGuard guard(HTTPLock);
    request.handle = handle;
    request.started = TickCount();
    if (handle == nullptr) {
      t.failed = true;
      const std::uint32_t code = InetLastError();
      std::uint32_t number = 0;
      std::string text;
      InetLastResponseInfo(number, text);
      ForceLogMessage("HTTP request " + Num(request.id) +
                      " failed: " + request.url +
                      " eCode: " + Num(static_cast<std::int32_t>(code)) +
                      " code: " + Num(static_cast<std::int32_t>(number)));
    } else {
      request.status.store(kRequestReceiving, std::memory_order_relaxed);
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
  if (!InetSendRequest(handle, headers, request.postData)) {
    t.failed = true;
    ForceLogMessage("HTTP request send failed: " + request.url + " eCode: " +
                    Num(static_cast<std::int32_t>(InetLastError())));
    InetCloseHandle(handle);
    return FinalStep(t);
  }
  request.status.store(kRequestReceiving, std::memory_order_relaxed);
  ReadLoop(handle, t, false);
  InetCloseHandle(handle);
  return FinalStep(t);
}

InetHandle THTTPThread::OpenPostRequest(TTransfer& t) {
  const TPostTarget target = SplitPostUrl(request.url);
  CritSectGuard guard(HTTPLock);
  for (int i = 0; i < kMaxConnections; ++i) {
    THTTPConnection& c = Connections[i];
    if (c.handle != nullptr && c.host == target.host && c.port == target.port &&
        c.secure == target.secure) {
      c.idle = false;
      t.entry = i;
      break;
    }
  }
  if (t.entry < 0) {
    InetHandle connection =
        InetConnect(HTTPSession, target.host, target.port, target.secure);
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
      if (Connections[i].handle == nullptr) t.entry = i;
    }
    for (int i = 0; i < kMaxConnections && t.entry < 0; ++i) {
      if (Connections[i].idle) {
        InetCloseHandle(Connections[i].handle);
        t.entry = i;
      }
    }
    if (t.entry < 0) {
      t.failed = true;
      ForceLogMessage("Error: out of connection handles!");
      InetCloseHandle(connection);  // nobody would ever use it
      return nullptr;
    }
    THTTPConnection& c = Connections[t.entry];
    c.handle = connection;
    c.host = target.host;
    c.port = target.port;
    c.secure = target.secure;
    c.idle = false;
  }
  t.connection = Connections[t.entry].handle;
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

void THTTPThread::ReadLoop(const InetHandle& handle, TTransfer& t,
                           bool reportProgress) {
  // With the length known the buffer is allocated once, instead of being
  // copied at every doubling and then once more into the response.
  std::uint64_t announced = 0;
  if (InetQueryContentLength(handle, announced) &&
      announced <= static_cast<std::uint64_t>(
                       std::numeric_limits<std::int32_t>::max() - kChunk)) {
    try {
      t.buffer.reserve(static_cast<std::size_t>(announced) + kChunk);
    } catch (const std::bad_alloc&) {
      // Grow as the bytes come, then.
    }
  }
  int failedReads = 0;
  for (;;) {
    if (t.total > std::numeric_limits<std::int32_t>::max() -
                      static_cast<std::int32_t>(kChunk)) {
      t.failed = true;  // the byte count could not hold more
      return;
    }
    t.buffer.resize(static_cast<std::size_t>(t.total) + kChunk);
    std::uint32_t read = 0;
    if (InetReadFile(handle, t.buffer.data() + t.total, kChunk, read)) {
      failedReads = 0;
      if (read == 0) {
        t.readToEnd = true;
        return;
      }
      t.total += static_cast<std::int32_t>(read);
      if (request.maxBody > 0 && t.total > request.maxBody) {
        ForceLogMessage("HTTP request " + Num(request.id) +
                        ": body longer than " + Num(request.maxBody) +
                        " bytes");
        t.failed = true;
        return;
      }
      if (reportProgress) {
        request.received.store(t.total, std::memory_order_relaxed);
      }
    } else {
      ForceLogMessage("HTTP request error: " +
                      Num(static_cast<std::int32_t>(InetLastError())));
      t.failed = true;
      if (++failedReads >= kMaxFailedReads) return;
    }
    SleepMs(1);
  }
}

THTTPThread::TOutcome THTTPThread::FinalStep(TTransfer& t) {
  CritSectGuard guard(HTTPLock);
  t.buffer.resize(static_cast<std::size_t>(t.total));
  request.response = std::move(t.buffer);
  t.buffer = std::string();
  request.received.store(static_cast<std::int32_t>(request.response.size()),
                         std::memory_order_relaxed);
  // The entry may have been evicted and refilled meanwhile; only our own
  // connection becomes idle.
  if (t.entry >= 0 && t.readToEnd &&
      Connections[t.entry].handle == t.connection) {
    Connections[t.entry].idle = true;
  }
  t.connection.reset();
  request.thread = nullptr;
  request.handle.reset();
  TOutcome outcome;
  outcome.id = request.id;
  outcome.received = request.received.load(std::memory_order_relaxed);
  outcome.excerpt = request.response.substr(0, 60);
  outcome.eventName = request.eventName;
  outcome.status = t.failed ? kRequestFailed : kRequestDone;
  request.status.store(outcome.status, std::memory_order_relaxed);
  t.published = true;
  return outcome;
}

}  // namespace vellumtide
