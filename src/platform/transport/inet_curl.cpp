// The transport over libcurl. Each request is one easy handle driven from
// the calling thread through a multi handle, so that a call returns as soon
// as what it waits for (the response headers, a full buffer) has arrived.
// Multi handles carry the kept-alive connections: a session keeps a pool of
// them for GETs and every connection handle one for its POSTs; a transfer
// takes a multi handle from the pool and gives it back when it is closed, so
// no two threads ever share one (libcurl does not support sharing a
// connection cache between concurrent threads).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/inet.h"
#include "platform/transport/curl_errors.h"
#include "platform/transport/curl_multi_pool.h"
#include "platform/transport/curl_response_headers.h"
#include "platform/transport/curl_url.h"

namespace vellumtide {

namespace {

using vellumtide::CurlMultiPool;
using vellumtide::CurlResponseHeaders;
using vellumtide::StartsWithNoCase;

using Clock = std::chrono::steady_clock;

// How long a waiting call may go without looking at whether its handle was
// closed by another thread.
constexpr int kPollSliceMs = 50;
// WinInet gives up on a chain of redirects after a handful as well.
constexpr long kMaxRedirects = 10;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;
// WinInet's defaults, for handles whose time-outs nobody set.
constexpr std::uint32_t kDefaultTimeouts[3] = {60000, 30000, 30000};

thread_local std::uint32_t lastError = 0;
thread_local std::uint32_t lastInfoNumber = 0;
thread_local std::string lastInfoText;

std::atomic<std::uint32_t> failOpenWith{0};

std::atomic<std::uint32_t> nextHandleValue{1};

bool Fail(std::uint32_t code) {
  lastError = code;
  return false;
}

// Keeps libcurl's global state up while any handle exists (the calls are
// reference-counted and thread-safe in the libcurl we use).
class CurlGlobal {
 public:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

class InetObject {
 public:
  explicit InetObject(InetHandle parent)
      : parent_(std::move(parent)), value_(nextHandleValue++) {
    for (auto& t : timeouts_) t = kUnset;
  }
  virtual ~InetObject() = default;
  InetObject(const InetObject&) = delete;
  InetObject& operator=(const InetObject&) = delete;

  virtual void Close() { closed_ = true; }
  bool IsClosed() const {
    return closed_ || (parent_ != nullptr && parent_->IsClosed());
  }
  std::uint32_t value() const { return value_; }

  void SetTimeout(InetTimeout which, std::uint32_t ms) {
    timeouts_[static_cast<int>(which)] = ms;
  }
  std::uint32_t Timeout(InetTimeout which) const {
    const std::uint32_t own = timeouts_[static_cast<int>(which)];
    if (own != kUnset) return own;
    if (parent_ != nullptr) return parent_->Timeout(which);
    return kDefaultTimeouts[static_cast<int>(which)];
  }
  const InetHandle& parent() const { return parent_; }

 private:
  const InetHandle parent_;
  const std::uint32_t value_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> timeouts_[3];
};

namespace {

class CurlSession : public InetObject {
 public:
  explicit CurlSession(std::string agent)
      : InetObject(nullptr), agent_(std::move(agent)) {}
  void Close() override {
    InetObject::Close();
    pool_.Close();
  }
  bool ok() const { return global_.ok(); }
  const std::string& agent() const { return agent_; }
  CurlMultiPool& pool() { return pool_; }

 private:
  CurlGlobal global_;  // first in, last out
  const std::string agent_;
  CurlMultiPool pool_;
};

class CurlConnection : public InetObject {
 public:
  CurlConnection(InetHandle session, std::string host, std::uint16_t port,
                 bool secure)
      : InetObject(std::move(session)),
        host_(std::move(host)),
        port_(port),
        secure_(secure) {}
  void Close() override {
    InetObject::Close();
    pool_.Close();
  }
  const CurlSession& session() const {
    return static_cast<const CurlSession&>(*parent());
  }
  std::string BaseUrl() const {
    return (secure_ ? "https://" : "http://") + host_ + ":" +
           std::to_string(port_);
  }
  CurlMultiPool& pool() { return pool_; }

 private:
  const std::string host_;
  const std::uint16_t port_;
  const bool secure_;
  CurlMultiPool pool_;
};

class CurlRequest : public InetObject {
 public:
  enum class Method { kGet, kPost };

  CurlRequest(InetHandle parent, CurlMultiPool& pool, Method method,
              const std::string& agent, const std::string& url)
      : InetObject(std::move(parent)), pool_(pool), method_(method) {
    errorBuffer_[0] = '\0';
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return;
    // An https:// request may never fall back to plain HTTP, not even
    // through a redirect; a plain one keeps to HTTP as it always did.
    const bool secure = IsHttpsUrl(url);
    bool ok =
        Set(CURLOPT_URL, EscapeUrlBytes(url).c_str()) &&
        Set(CURLOPT_PROTOCOLS_STR, secure ? "https" : "http") &&
        Set(CURLOPT_SSL_VERIFYPEER, 1L) && Set(CURLOPT_SSL_VERIFYHOST, 2L) &&
        SetTestCa() && Set(CURLOPT_NOSIGNAL, 1L) &&
        Set(CURLOPT_USERAGENT, agent.c_str()) &&
        Set(CURLOPT_ERRORBUFFER, errorBuffer_) &&
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
        Set(CURLOPT_WRITEFUNCTION, &CurlRequest::OnWrite) &&
        Set(CURLOPT_WRITEDATA, this) &&
        Set(CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader) &&
        Set(CURLOPT_HEADERDATA, this) &&
        Set(CURLOPT_XFERINFOFUNCTION, &CurlRequest::OnProgress) &&
        Set(CURLOPT_XFERINFODATA, this) && Set(CURLOPT_NOPROGRESS, 0L);
    if (method == Method::kGet) {
      ok = ok && Set(CURLOPT_HTTPGET, 1L) && Set(CURLOPT_FOLLOWLOCATION, 1L) &&
           Set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
           Set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http");
    } else {
      ok = ok && Set(CURLOPT_POST, 1L);
    }
    if (!ok) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
      return;
    }
    // Closing a request whose host is still being looked up must not wait
    // for the resolver's thread.
    Set(CURLOPT_QUICK_EXIT, 1L);
  }

  ~CurlRequest() override { Release(); }

  bool ok() const { return easy_ != nullptr; }

  // A close from another thread (a watch, shutdown) must not free libcurl's
  // handles under a call that is driving them: it marks the handle, which
  // that call notices within a poll slice, and frees them once it returned.
  void Close() override {
    InetObject::Close();
    std::lock_guard<std::mutex> lock(busy_);
    Release();
  }

  // Sends the request and waits for the final response's headers, at most
  // headersWithinMs when above 0.
  bool Send(const std::vector<std::string>& headerLines,
            const std::string& body, std::uint32_t headersWithinMs) {
    std::lock_guard<std::mutex> lock(busy_);
    headersWithinMs_ = headersWithinMs;
    if (headersWithinMs > 0) {
      headersDue_ = Clock::now() + std::chrono::milliseconds(headersWithinMs);
    }
    if (easy_ == nullptr || IsClosed()) return Fail(kInetErrorInvalidHandle);
    if (multi_ != nullptr) return Fail(kInetErrorIncorrectHandleState);
    for (const std::string& line : headerLines) {
      curl_slist* grown = curl_slist_append(headers_, line.c_str());
      if (grown == nullptr) return Fail(kInetErrorNotEnoughMemory);
      headers_ = grown;
    }
    bool ok = Set(CURLOPT_HTTPHEADER, headers_) &&
              Set(CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(Timeout(InetTimeout::kConnect)));
    if (method_ == Method::kPost) {
      uploadSize_ = static_cast<curl_off_t>(body.size());
      ok = ok && Set(CURLOPT_POSTFIELDSIZE_LARGE, uploadSize_) &&
           Set(CURLOPT_COPYPOSTFIELDS, body.data());
    } else {
      uploadDone_ = true;
    }
    if (!ok) return Fail(kInetErrorInternal);

    multi_ = pool_.Take();
    if (multi_ == nullptr) {
      return Fail(IsClosed() ? kInetErrorOperationCancelled
                             : kInetErrorNotEnoughMemory);
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      pool_.Give(multi_);
      multi_ = nullptr;
      return Fail(kInetErrorInternal);
    }
    attached_ = true;
    if (!Drive([this] { return response_.done; })) return false;
    if (response_.done) return true;
    if (result_ != CURLE_OK) return FailTransfer(result_);
    return Abort(kInetErrorInvalidServerResponse, CURLE_WEIRD_SERVER_REPLY,
                 "The server's answer has no response headers");
  }

  bool StatusCode(std::uint32_t& code) const {
    if (!response_.done) return Fail(kInetErrorHeaderNotFound);
    code = response_.statusCode;
    return true;
  }

  bool ContentLength(std::uint64_t& length) const {
    if (!response_.done || response_.contentLength < 0) {
      return Fail(kInetErrorHeaderNotFound);
    }
    length = static_cast<std::uint64_t>(response_.contentLength);
    return true;
  }

  bool Read(char* buffer, std::uint32_t size, std::uint32_t& read) {
    std::lock_guard<std::mutex> lock(busy_);
    read = 0;
    if (easy_ == nullptr) return Fail(kInetErrorInvalidHandle);
    if (failed_) return Fail(failError_);
    if (!attached_ || !response_.done)
      return Fail(kInetErrorIncorrectHandleState);
    std::size_t n =
        std::min<std::size_t>(size, overflow_.size() - overflowPos_);
    std::memcpy(buffer, overflow_.data() + overflowPos_, n);
    overflowPos_ += n;
    if (overflowPos_ == overflow_.size()) {
      overflow_.clear();
      overflowPos_ = 0;
    }
    if (n < size && !finished_) {
      dst_ = buffer;
      dstCap_ = size;
      dstLen_ = n;
      bool ok = true;
      if (paused_) {
        paused_ = false;
        // May hand over held data through OnWrite right away.
        const CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (resumed != CURLE_OK) ok = FailTransfer(resumed);
      }
      if (ok) ok = Drive([this] { return dstLen_ == dstCap_; });
      n = dstLen_;
      dst_ = nullptr;
      dstCap_ = dstLen_ = 0;
      if (!ok && n == 0) return false;
      // With bytes in hand the failure waits for the next read.
    }
    if (n == 0 && finished_ && result_ != CURLE_OK) {
      return FailTransfer(result_);
    }
    read = static_cast<std::uint32_t>(n);
    return true;
  }

 private:
  template <typename T>
  bool Set(CURLoption option, T value) {
    return curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }

  bool SetTestCa() {
    const std::string caFile = TestCaFile();
    return caFile.empty() || Set(CURLOPT_CAINFO, caFile.c_str());
  }

  std::uint32_t StallLimitMs() const {
    return Timeout(uploadDone_ ? InetTimeout::kReceive : InetTimeout::kSend);
  }

  // Runs the transfer until done() holds, it has finished, or it fails
  // (stall, close, libcurl error).
  template <typename Done>
  bool Drive(Done done) {
    lastActivity_ = Clock::now();
    for (;;) {
      if (IsClosed()) {
        return Abort(kInetErrorOperationCancelled, CURLE_ABORTED_BY_CALLBACK,
                     "The handle was closed");
      }
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_, &running);
      if (performed != CURLM_OK) {
        return Abort(kInetErrorInternal, CURLE_FAILED_INIT,
                     curl_multi_strerror(performed));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (done() || finished_) return true;
      const Clock::time_point now = Clock::now();
      // Each header line moves data: only a bound on all of them ends a
      // trickle of them.
      if (headersWithinMs_ > 0 && !response_.done && now >= headersDue_) {
        return Abort(kInetErrorOperationCancelled, CURLE_OPERATION_TIMEDOUT,
                     "No response headers within " +
                         std::to_string(headersWithinMs_) + " ms");
      }
      const std::uint32_t limit = StallLimitMs();
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                             now - lastActivity_)
                             .count();
      if (quiet >= limit) {
        return Abort(kInetErrorTimeout, CURLE_OPERATION_TIMEDOUT,
                     "No data moved for " + std::to_string(limit) + " ms");
      }
      const int wait =
          static_cast<int>(std::min<long long>(kPollSliceMs, limit - quiet));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }

  // Ends the transfer for good; every later call fails with error.
  bool Abort(std::uint32_t error, CURLcode info, const std::string& text) {
    failed_ = true;
    failError_ = error;
    lastInfoNumber = static_cast<std::uint32_t>(info);
    lastInfoText = text;
    Detach();
    return Fail(error);
  }

  bool FailTransfer(CURLcode code) {
    return Abort(InetErrorFromCurl(code), code,
                 errorBuffer_[0] != '\0'
                     ? std::string(errorBuffer_)
                     : std::string(curl_easy_strerror(code)));
  }

  // Takes the easy handle off its multi handle (which closes the socket when
  // the answer was not read to its end) and gives the multi handle back.
  void Detach() {
    if (multi_ == nullptr) return;
    curl_multi_remove_handle(multi_, easy_);
    pool_.Give(multi_);
    multi_ = nullptr;
  }

  void Release() {
    Detach();
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlRequest*>(user);
    const std::size_t total = size * count;
    self->lastActivity_ = Clock::now();
    std::size_t used = 0;
    if (self->dst_ != nullptr && self->dstLen_ < self->dstCap_) {
      used = std::min(total, self->dstCap_ - self->dstLen_);
      std::memcpy(self->dst_ + self->dstLen_, data, used);
      self->dstLen_ += used;
      if (used == total) return total;
    }
    if (used == 0 && !self->overflow_.empty()) {
      // The caller is behind: hold the transfer instead of buffering more.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->overflow_.append(data + used, total - used);
    return total;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlRequest*>(user);
    const std::size_t total = size * count;
    self->lastActivity_ = Clock::now();
    ParseResponseHeaderLine(std::string_view(data, total),
                            self->method_ == Method::kGet, self->response_);
    return total;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t uploaded) {
    auto* self = static_cast<CurlRequest*>(user);
    if (uploaded != self->uploaded_) {
      self->uploaded_ = uploaded;
      self->lastActivity_ = Clock::now();
    }
    if (uploaded >= self->uploadSize_) self->uploadDone_ = true;
    return 0;
  }

  CurlMultiPool& pool_;
  const Method method_;
  // Held by the call that uses libcurl's handles, and by Close.
  std::mutex busy_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE];
  bool attached_ = false;

  CurlResponseHeaders response_;

  // Body bytes go straight into the reader's buffer (dst_); what does not
  // fit waits in overflow_, at most one delivery of libcurl.
  char* dst_ = nullptr;
  std::size_t dstCap_ = 0;
  std::size_t dstLen_ = 0;
  std::string overflow_;
  std::size_t overflowPos_ = 0;
  bool paused_ = false;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool failed_ = false;
  std::uint32_t failError_ = 0;

  Clock::time_point lastActivity_;
  std::uint32_t headersWithinMs_ = 0;  // 0: the stall limit alone
  Clock::time_point headersDue_;
  curl_off_t uploadSize_ = 0;
  curl_off_t uploaded_ = 0;
  bool uploadDone_ = false;
};

template <typename T>
T* As(const InetHandle& handle) {
  return dynamic_cast<T*>(handle.get());
}

}  // namespace

InetHandle InetOpen(const std::string& agent) {
  if (const std::uint32_t code = failOpenWith.load(); code != 0) {
    Fail(code);
    return nullptr;
  }
  auto session = std::make_shared<CurlSession>(agent);
  if (!session->ok()) {
    Fail(kInetErrorInternal);
    return nullptr;
  }
  return session;
}

std::uint32_t InetHandleValue(const InetHandle& handle) {
  return handle == nullptr ? 0 : handle->value();
}

bool InetSetTimeout(const InetHandle& handle, InetTimeout which,
                    std::uint32_t ms) {
  if (handle == nullptr || handle->IsClosed()) {
    return Fail(kInetErrorInvalidHandle);
  }
  handle->SetTimeout(which, ms);
  return true;
}

InetHandle InetOpenUrl(const InetHandle& session, const std::string& url,
                       std::uint32_t headersWithinMs) {
  auto* owner = As<CurlSession>(session);
  if (owner == nullptr || owner->IsClosed()) {
    Fail(kInetErrorInvalidHandle);
    return nullptr;
  }
  auto request = std::make_shared<CurlRequest>(
      session, owner->pool(), CurlRequest::Method::kGet, owner->agent(), url);
  if (!request->ok()) {
    Fail(kInetErrorNotEnoughMemory);
    return nullptr;
  }
  if (!request->Send({"Pragma: no-cache", "Cache-Control: no-cache",
                      "Connection: Keep-Alive"},
                     std::string(), headersWithinMs)) {
    return nullptr;
  }
  return request;
}

InetHandle InetConnect(const InetHandle& session, const std::string& host,
                       std::uint16_t port, bool secure) {
  auto* owner = As<CurlSession>(session);
  if (owner == nullptr || owner->IsClosed()) {
    Fail(kInetErrorInvalidHandle);
    return nullptr;
  }
  return std::make_shared<CurlConnection>(session, host, port, secure);
}

InetHandle InetOpenPostRequest(const InetHandle& connection,
                               const std::string& path) {
  auto* owner = As<CurlConnection>(connection);
  if (owner == nullptr || owner->IsClosed()) {
    Fail(kInetErrorInvalidHandle);
    return nullptr;
  }
  auto request = std::make_shared<CurlRequest>(
      connection, owner->pool(), CurlRequest::Method::kPost,
      owner->session().agent(), owner->BaseUrl() + path);
  if (!request->ok()) {
    Fail(kInetErrorNotEnoughMemory);
    return nullptr;
  }
  return request;
}

bool InetSendRequest(const InetHandle& request, const std::string& headers,
                     const std::string& body, std::uint32_t headersWithinMs) {
  auto* owner = As<CurlRequest>(request);
  if (owner == nullptr) return Fail(kInetErrorInvalidHandle);
  std::vector<std::string> lines;
  bool namesContentType = false;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(start, end - start);
    if (!line.empty()) {
      namesContentType =
          namesContentType || StartsWithNoCase(line, "content-type:");
      lines.push_back(std::move(line));
    }
    start = end + 2;
  }
  // libcurl would add these on its own; the caller's text decides alone.
  if (!namesContentType) lines.push_back("Content-Type:");
  lines.push_back("Expect:");
  lines.push_back("Connection: Keep-Alive");
  return owner->Send(lines, body, headersWithinMs);
}

bool InetQueryStatusCode(const InetHandle& request, std::uint32_t& code) {
  auto* owner = As<CurlRequest>(request);
  if (owner == nullptr || owner->IsClosed()) {
    return Fail(kInetErrorInvalidHandle);
  }
  return owner->StatusCode(code);
}

bool InetQueryContentLength(const InetHandle& request, std::uint64_t& length) {
  auto* owner = As<CurlRequest>(request);
  if (owner == nullptr || owner->IsClosed()) {
    return Fail(kInetErrorInvalidHandle);
  }
  return owner->ContentLength(length);
}

bool InetReadFile(const InetHandle& request, char* buffer, std::uint32_t size,
                  std::uint32_t& read) {
  read = 0;
  auto* owner = As<CurlRequest>(request);
  if (owner == nullptr) return Fail(kInetErrorInvalidHandle);
  return owner->Read(buffer, size, read);
}

void InetCloseHandle(InetHandle& handle) {
  if (handle == nullptr) return;
  handle->Close();
  handle.reset();
}

std::uint32_t InetLastError() { return lastError; }

bool InetLastResponseInfo(std::uint32_t& error, std::string& text) {
  error = lastInfoNumber;
  if (lastInfoText.size() >= 254) return false;
  text = lastInfoText;
  return true;
}

void InetFailOpenForTest(std::uint32_t errorCode) { failOpenWith = errorCode; }

}  // namespace vellumtide
