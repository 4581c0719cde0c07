// The seam through which a run reaches HTTP requests: the request table's
// own calls by id. RequestService is the real one; tests put an in-process
// service with scripted answers in its place. Callers: one thread (the
// main thread); an implementation may run its transfers on others.
#pragma once

#include <cstdint>
#include <string>

#include "net/request_status.h"

namespace vellumtide {

class RequestPort {
 public:
  virtual ~RequestPort() = default;

  // Empty postData is a GET; anything else is POSTed with headers chosen by
  // contentType, and with timeout ms (above 0) as its send and receive
  // time-outs. Returns the new id (from 1, never reused). Raises EWarning
  // "HTTP: too many HTTP requests" when every slot is taken.
  virtual std::int32_t HTTPRequest(const std::string& url,
                                   const std::string& postData,
                                   std::int32_t timeout,
                                   std::uint8_t contentType,
                                   const TTransferLimits& limits) = 0;
  // Status of the request; once it has ended response gets the body,
  // tooLarge whether a failed request's body passed its maxBody, and the
  // request is forgotten. Raises EWarning "HTTP: request not found, ID=<id>"
  // for an unknown id.
  virtual TRequestStatus GetRequestResult(std::int32_t id,
                                          std::string& response,
                                          bool& tooLarge) = 0;
  // Bytes received so far while receiving or done, else -1. Never raises.
  virtual std::int32_t GetRequestProgress(std::int32_t id) = 0;
  // Nobody will ask for the request's result: its slot is freed once it
  // has ended (at once when it has). An unknown id is ignored. Never
  // raises.
  virtual void AbandonRequest(std::int32_t id) noexcept = 0;
};

}  // namespace vellumtide
