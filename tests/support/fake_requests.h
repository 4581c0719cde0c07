// An in-process request service for engine tests: each URL gets a scripted
// answer (a body, a failure, a stall, a cut or altered body), and every
// request is kept in a table that tests can look at. No sockets, no
// threads, no waiting: a request ends after the number of polls its answer
// says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/request_port.h"

namespace vellumtide {

struct FakeAnswer {
  TRequestStatus status = TRequestStatus::kDone;  // kDone or kFailed
  std::string body;
  // Polls that see it running before it ends; -1: it never ends (a stall).
  int polls = 0;
  bool tooLarge = false;
};

// The faults a row of a table can give an answer.
enum class FakeFault { kNone, kNotFound, kShortBody, kStall, kWrongBytes };
FakeAnswer WithFault(std::string body, FakeFault fault);

class FakeRequests : public RequestPort {
 public:
  // The answer for url from now on (an unscripted URL fails, as a 404).
  void Serve(const std::string& url, FakeAnswer answer);
  void Serve(const std::string& url, std::string body) {
    Serve(url, FakeAnswer{TRequestStatus::kDone, std::move(body)});
  }
  // Every published file below root served below base ("http://host/").
  void ServeTree(const std::string& root, const std::string& base);

  std::int32_t HTTPRequest(const std::string& url, const std::string& postData,
                           std::int32_t timeout, std::uint8_t contentType,
                           const TTransferLimits& limits) override;
  TRequestStatus GetRequestResult(std::int32_t id, std::string& response,
                                  bool& tooLarge) override;
  std::int32_t GetRequestProgress(std::int32_t id) override;
  void AbandonRequest(std::int32_t id) noexcept override;

  // Requests started and neither collected nor abandoned.
  int LiveRequests() const { return static_cast<int>(live_.size()); }
  // Every URL asked for, in order; POSTs as "POST " + url.
  const std::vector<std::string>& asked() const { return asked_; }
  // The bodies posted, in order.
  const std::vector<std::string>& posted() const { return posted_; }
  int abandoned() const { return abandoned_; }

 private:
  struct Live {
    FakeAnswer answer;
    int polls = 0;
  };
  std::map<std::string, FakeAnswer> answers_;
  std::map<std::int32_t, Live> live_;
  std::int32_t lastId_ = 0;
  std::vector<std::string> asked_;
  std::vector<std::string> posted_;
  int abandoned_ = 0;
};

}  // namespace vellumtide
