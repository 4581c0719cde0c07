// Asynchronous HTTP requests: start one, get an id at once, poll it.
// A worker thread per request does the transfer. Callers: the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/request_port.h"

namespace vellumtide {

// The session time-outs, in milliseconds.
struct THTTPTimeouts {
  std::uint32_t connect = 4000;
  std::uint32_t receive = 30000;
  std::uint32_t send = 30000;
};

// The agent text of every request.
inline constexpr char kRequestAgent[] = "ZAZUVO3_CLIENT";

struct THTTPState;

// The request table, its workers, the session and the POST connection
// cache. Construction is the unit's start-up (the section "HTTPrequest",
// level 60; an empty cache), destruction its shutdown: the session closes,
// and running workers get a few seconds to fail and leave. The service
// library must be started first and shut down after.
class RequestService : public RequestPort {
 public:
  RequestService();
  ~RequestService() override;
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  // A GET of url ("http://" is put in front of one that has no scheme).
  std::int32_t StartGet(const std::string& url,
                        const TTransferLimits& limits = {});
  // A POST of body, its headers chosen by contentType.
  std::int32_t StartPost(const std::string& url, const std::string& body,
                         std::uint8_t contentType,
                         const TTransferLimits& limits = {});
  // Empty postData is a GET; anything else is POSTed with headers chosen by
  // contentType, and with timeout ms (above 0) as its send and receive
  // time-outs. Returns the new id (from 1, never reused). Raises EWarning
  // "HTTP: too many HTTP requests" when all 20 slots are taken. A body
  // longer than maxBody bytes (when above 0) is not read on: the request
  // fails.
  std::int32_t HTTPRequest(const std::string& url, const std::string& postData,
                           std::int32_t timeout, std::uint8_t contentType,
                           const TTransferLimits& limits = {}) override;
  // Status of the request; once it has ended response gets the body and the
  // request is forgotten. Raises EWarning "HTTP: request not found, ID=<id>"
  // for an unknown id.
  TRequestStatus GetRequestResult(std::int32_t id, std::string& response);
  // The same; tooLarge tells whether a failed request's body (announced or
  // read) passed its maxBody.
  TRequestStatus GetRequestResult(std::int32_t id, std::string& response,
                                  bool& tooLarge) override;
  // Bytes received so far while receiving or done, else -1. Never raises.
  std::int32_t GetRequestProgress(std::int32_t id) override;
  // Frees an ended request's slot at once; a running one's worker frees it
  // as it ends (its log lines are written all the same).
  void AbandonRequest(std::int32_t id) noexcept override;

  // The session time-outs from the next request on. The program keeps the
  // defaults; tests shorten them.
  void SetTimeouts(const THTTPTimeouts& timeouts);
  THTTPTimeouts Timeouts();

  // The table itself, for tests that look inside; HTTPLock guards it.
  THTTPState& state() { return *state_; }

 private:
  std::shared_ptr<THTTPState> state_;
};

}  // namespace vellumtide
