// The worker of one request: performs the transfer of its slot on a thread
// of its own and publishes the result there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lib/page_warmer.h"
#include "lib/platform_lib.h"
#include "net/http_state.h"

namespace vellumtide {

class THTTPThread {
 public:
  // slot is one of state's requests.
  THTTPThread(std::shared_ptr<THTTPState> state, TRequest& slot)
      : state_(std::move(state)), request(slot) {}
  THTTPThread(const THTTPThread&) = delete;
  THTTPThread& operator=(const THTTPThread&) = delete;

  // Runs Execute on a detached thread that deletes this object and then
  // reports WorkerEnded. Raises std::system_error when no thread can be
  // started (the object is then still the caller's).
  void Start();

 private:
  // What a run of the body keeps while it works.
  struct TTransfer {
    std::string buffer;
    std::int32_t total = 0;
    bool failed = false;
    bool tooLarge = false;   // the body passed its limit
    int entry = -1;          // POST: index of the connection entry in use
    InetHandle connection;   // POST: the entry's handle when taken
    bool readToEnd = false;  // the read loop ended at the end of the body
    bool published = false;  // the final step has run
    std::uint32_t startedMs = TickCount();
    // Last: waits before the buffer goes.
    PageWarmer warmer;
  };
  // Copies taken in the final step for the rest of Execute.
  struct TOutcome {
    std::int32_t id = 0;
    std::int32_t received = 0;
    std::string excerpt;  // the first 60 characters of the response
    TRequestStatus status = TRequestStatus::kFree;
  };

  void Execute();
  TOutcome ExecuteGet(TTransfer& t);
  TOutcome ExecutePost(TTransfer& t);
  // Opens the POST request under the lock; null after a logged failure.
  InetHandle OpenPostRequest(TTransfer& t);
  void ReadLoop(const InetHandle& handle, TTransfer& t, bool reportProgress);
  // False, after a log line, when the body announced is over the limit.
  bool AnnouncedFits(const InetHandle& handle, TTransfer& t);
  // False, after a log line, when the request has run out of time or the
  // body comes too slowly.
  bool InTime(const TTransfer& t);
  TOutcome FinalStep(TTransfer& t);

  // Kept while the thread runs, however long the service has been gone.
  std::shared_ptr<THTTPState> state_;
  TRequest& request;
};

}  // namespace vellumtide
