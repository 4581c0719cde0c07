// The line-rate way of fetching whole files: many downloads in flight
// through the transfer engine, each streamed through a StagingSink into the
// staging folder, within the player's bandwidth cap. Patches keep the
// request service's slots (their bodies are bounded by the patch list and
// applied from memory). UpdateRun hands its table, state and signature in
// on every call. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/bandwidth_cap.h"
#include "engine/file_list.h"
#include "engine/signed_update.h"
#include "engine/staging_sink.h"
#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "net/transfer_engine.h"

namespace vellumtide {

class StreamedFetch {
 public:
  // Null when this platform has no transfer engine.
  static std::unique_ptr<StreamedFetch> Make(const UpdateSettings& settings);
  StreamedFetch(std::unique_ptr<TransferEngine> engine,
                const UpdateSettings& settings);
  StreamedFetch(const StreamedFetch&) = delete;
  StreamedFetch& operator=(const StreamedFetch&) = delete;

  // One tick: applies the cap, collects ended downloads (checked and staged
  // as the whole-body path does: the same log lines, updateError, and the
  // same errors raised for a bad header or stream), then starts whole-file
  // entries that need downloading, in list order, up to the bound in
  // flight, and adds the bytes of running ones to downloadedSize.
  void Tick(TFileTable& table, TRunState& state, const SignedUpdate& signer,
            const THTTPTimeouts& timeouts);
  // Ends every download in flight (a Retry rebuilds the table).
  void CancelAll();

  // ", 12.3 MB/s, 0:42 left" for the label: the rate of the last seconds
  // and what it leaves to fetch; "" before there is a rate.
  std::string RateText(std::int64_t downloaded, std::int64_t total);

 private:
  struct Flight {
    std::int32_t id = 0;
    std::int32_t index = 0;  // its entry's number
    std::string name;        // the entry's name when it started
    std::shared_ptr<StagingSink> sink;
  };

  // Checks and stages one ended download; raises as UnpackCollected does.
  void Complete(Flight& flight, TFileRec& rec, TRunState& state,
                const SignedUpdate& signer);

  std::unique_ptr<TransferEngine> engine_;
  const UpdateSettings& settings_;
  BandwidthCap cap_;
  std::vector<Flight> flights_;
  // (seconds since the first sample, bytes downloaded) of recent ticks.
  std::vector<std::pair<double, std::int64_t>> samples_;
  std::optional<std::chrono::steady_clock::time_point> firstSample_;
};

}  // namespace vellumtide
