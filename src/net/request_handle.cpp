/*
 * Ties a request id to one owner, which either collects the final result through the port or
 * abandons the request. A nonzero id marks ownership, so whatever gives the request up sets it to
 * zero, and an empty handle makes no call to the port. The port must outlive a handle that still
 * holds an id.
 */
#include "net/request_handle.h"

#include <utility>

namespace vellumtide {

RequestHandle::RequestHandle(RequestHandle&& other) noexcept
    : port_(other.port_), id_(std::exchange(other.id_, 0)) {}

RequestHandle& RequestHandle::operator=(RequestHandle&& other) noexcept {
  if (this != &other) {
    // Without this, the request held so far would be overwritten and never abandoned.
    Reset();
    port_ = other.port_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

TRequestStatus RequestHandle::Poll(std::string& body, bool* tooLarge) {
  body.clear();
  if (id_ == 0) return TRequestStatus::kFree;
  bool over = false;
  TRequestStatus status;
  try {
    status = port_->GetRequestResult(id_, body, over);
  } catch (...) {
    id_ = 0;  // the port does not know it: nothing is left to abandon
    throw;
  }
  if (IsFinal(status)) {
    id_ = 0;
    if (tooLarge != nullptr) *tooLarge = over;
  }
  return status;
}

std::int32_t RequestHandle::Progress() const {
  return id_ == 0 ? -1 : port_->GetRequestProgress(id_);
}

void RequestHandle::Reset() noexcept {
  // The id is zeroed before the call, so a repeated Reset or the destructor finds nothing to
  // abandon.
  if (id_ != 0) port_->AbandonRequest(std::exchange(id_, 0));
}

RequestHandle StartGet(RequestPort& port, const std::string& url,
                       const TTransferLimits& limits) {
  return RequestHandle(port,
                       port.HTTPRequest(url, "", 0, kContentText, limits));
}

RequestHandle StartPost(RequestPort& port, const std::string& url,
                        const std::string& body, std::uint8_t contentType,
                        const TTransferLimits& limits) {
  return RequestHandle(port,
                       port.HTTPRequest(url, body, 0, contentType, limits));
}

}  // namespace vellumtide
