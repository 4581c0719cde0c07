/*
 * Plays the request service from a table of scripted answers. Serve fills answers_; HTTPRequest
 * copies the answer for its URL into live_ under a new id; GetRequestResult counts polls and hands
 * the result out once, which removes the entry, as AbandonRequest does too. Nothing is locked, so
 * calls must not overlap between threads.
 */
#include "support/fake_requests.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "lib/exceptions.h"

namespace vellumtide {

namespace {

constexpr int kMaxLive = 20;

}  // namespace

// An empty body stays empty under kShortBody and kWrongBytes, and then the answer is the same as
// with no fault.
FakeAnswer WithFault(std::string body, FakeFault fault) {
  FakeAnswer answer{TRequestStatus::kDone, std::move(body)};
  switch (fault) {
    case FakeFault::kNone:
      break;
    case FakeFault::kNotFound:
      answer.status = TRequestStatus::kFailed;
      answer.body.clear();
      break;
    case FakeFault::kShortBody:
      if (!answer.body.empty()) answer.body.pop_back();
      break;
    case FakeFault::kStall:
      answer.polls = -1;
      break;
    case FakeFault::kWrongBytes:
      // XOR with a non-zero value always changes the byte, and the length stays right: "a" (0x61)
      // becomes ";" (0x3B). Only a check of the content can notice it.
      if (!answer.body.empty()) answer.body.back() ^= 0x5A;
      break;
  }
  return answer;
}

// Replaces an earlier answer for url. Requests already started keep the copy they took.
void FakeRequests::Serve(const std::string& url, FakeAnswer answer) {
  answers_[url] = std::move(answer);
}

void FakeRequests::ServeTree(const std::string& root, const std::string& base) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>()};
    // base must end with a slash, as nothing is put between: update/57/filelist below root is
    // served at base + "update/57/filelist".
    Serve(base + entry.path().lexically_relative(root).generic_string(),
          std::move(body));
  }
}

std::int32_t FakeRequests::HTTPRequest(const std::string& url,
                                       const std::string& postData,
                                       std::int32_t, std::uint8_t,
                                       const TTransferLimits& limits) {
  // A refused request throws before it is recorded, so it does not show up in asked().
  if (live_.size() >= kMaxLive) throw EWarning("HTTP: too many HTTP requests");
  asked_.push_back(postData.empty() ? url : "POST " + url);
  if (!postData.empty()) posted_.push_back(postData);
  Live live;
  const auto found = answers_.find(url);
  if (found == answers_.end()) {
    live.answer.status = TRequestStatus::kFailed;
  } else {
    live.answer = found->second;
  }
  // A negative maxBody means no limit, and a body of exactly maxBody bytes still passes. A larger
  // one becomes a failure with tooLarge set, but keeps its polls, so it ends no sooner than the
  // scripted answer would.
  if (limits.maxBody >= 0 &&
      static_cast<std::int64_t>(live.answer.body.size()) > limits.maxBody) {
    live.answer =
        FakeAnswer{TRequestStatus::kFailed, "", live.answer.polls, true};
  }
  live_.emplace(++lastId_, std::move(live));
  return lastId_;
}

TRequestStatus FakeRequests::GetRequestResult(std::int32_t id,
                                              std::string& response,
                                              bool& tooLarge) {
  response.clear();
  tooLarge = false;
  const auto found = live_.find(id);
  if (found == live_.end()) {
    throw EWarning("HTTP: request not found, ID=" + std::to_string(id));
  }
  Live& live = found->second;
  // With polls = 2 the first two calls see kReceiving and the third gets the result.
  if (live.answer.polls < 0 || live.polls++ < live.answer.polls) {
    return TRequestStatus::kReceiving;
  }
  const TRequestStatus status = live.answer.status;
  response = std::move(live.answer.body);
  tooLarge = live.answer.tooLarge;
  live_.erase(found);
  return status;
}

// Tells only whether id is live (0) or not (-1); asking does not use up a poll.
std::int32_t FakeRequests::GetRequestProgress(std::int32_t id) {
  const auto found = live_.find(id);
  return found == live_.end() ? -1 : 0;
}

void FakeRequests::AbandonRequest(std::int32_t id) noexcept {
  if (live_.erase(id) > 0) ++abandoned_;
}

}  // namespace vellumtide
