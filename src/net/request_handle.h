// A request owned by whoever started it: move-only, its result given once,
// and abandoned when the handle goes without having given it. So a request
// belongs to one owner: once a run drops its handles (Retry, or the run
// ending), nothing of what those requests bring can reach the next run.
// Main thread only, as the port it came from.
#pragma once

#include <cstdint>
#include <string>

#include "net/request_port.h"

namespace vellumtide {

class RequestHandle {
 public:
  RequestHandle() = default;
  RequestHandle(RequestPort& port, std::int32_t id) : port_(&port), id_(id) {}
  RequestHandle(RequestHandle&& other) noexcept;
  RequestHandle& operator=(RequestHandle&& other) noexcept;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  // Abandons a request whose result was not taken.
  ~RequestHandle() { Reset(); }

  // True while the request runs or its result waits to be taken.
  bool pending() const { return id_ != 0; }
  // The request service's id (0: none); for log lines and tests.
  std::int32_t id() const { return id_; }

  // The request's status. Once it has ended (kFailed or kDone), body gets
  // the response, tooLarge (when given) whether a failed body passed its
  // limit, and the handle is empty from then on. An empty handle gives
  // kFree. Raises what the port raises (an id it no longer knows).
  TRequestStatus Poll(std::string& body, bool* tooLarge = nullptr);
  // Bytes received so far while receiving, else -1.
  std::int32_t Progress() const;
  // Abandons the request, if any; the handle is empty afterwards.
  void Reset() noexcept;

 private:
  RequestPort* port_ = nullptr;
  std::int32_t id_ = 0;
};

// A GET of url ("http://" is put in front of one that has no scheme).
// Raises what port.HTTPRequest raises.
RequestHandle StartGet(RequestPort& port, const std::string& url,
                       const TTransferLimits& limits = {});
// A POST of body, its headers chosen by contentType.
RequestHandle StartPost(RequestPort& port, const std::string& url,
                        const std::string& body, std::uint8_t contentType,
                        const TTransferLimits& limits = {});

}  // namespace vellumtide
