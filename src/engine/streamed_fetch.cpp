#include "engine/streamed_fetch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "engine/staged_check.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;

// Requests in flight: twice the connections, so that each connection has
// its next request waiting when one ends and small files go at the pace of
// the line rather than of the round trip.
constexpr std::size_t kInFlight = 2 * kTransferConnections;
// The rate shown is that of the last few seconds.
constexpr double kRateWindowSeconds = 3;
constexpr char kAgent[] = "ZAZUVO3_CLIENT";

}  // namespace

std::unique_ptr<StreamedFetch> StreamedFetch::Make(
    const UpdateSettings& settings) {
  std::unique_ptr<TransferEngine> engine =
      MakeTransferEngine(kAgent, THTTPTimeouts{});
  if (!engine) return nullptr;
  return std::make_unique<StreamedFetch>(std::move(engine), settings);
}

StreamedFetch::StreamedFetch(std::unique_ptr<TransferEngine> engine,
                             const UpdateSettings& settings)
    : engine_(std::move(engine)),
      settings_(settings),
      cap_(settings.rateCap, kBandwidthFileName) {}

void StreamedFetch::CancelAll() {
  for (const Flight& flight : flights_) engine_->Cancel(flight.id);
  flights_.clear();
  samples_.clear();
  firstSample_.reset();
}

void StreamedFetch::Tick(TFileTable& table, TRunState& state,
                         const SignedUpdate& signer,
                         const THTTPTimeouts& timeouts) {
  engine_->SetTimeouts(timeouts);
  engine_->SetRateCap(cap_.Current(Clock::now()));
  // Collect first: a raised error leaves the rest for the next tick, and
  // the flight it came from is gone.
  for (std::size_t i = 0; i < flights_.size();) {
    const TransferResult result = engine_->Poll(flights_[i].id);
    if (!IsFinal(result.status)) {
      table.downloadedSize += result.received;
      ++i;
      continue;
    }
    // Counted until its entry counts as staged, so that the rate shown
    // does not dip.
    table.downloadedSize += result.received;
    Flight flight = std::move(flights_[i]);
    flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::int32_t index = flight.index;
    const bool listed = index >= 1 && index <= table.fileCount &&
                        table.files[index - 1].name == flight.name;
    if (result.status == TRequestStatus::kFailed) {
      if (!result.failure.empty()) ForceLogMessage(result.failure);
      state.updateError = true;
      continue;
    }
    if (!listed) {
      LogMessage("Dropped download of " + flight.name +
                 ": not in the list any more");
      continue;
    }
    Complete(flight, table.files[index - 1], state, signer);
  }
  if (state.updateError) return;
  for (std::int32_t i = 0; i < table.fileCount && flights_.size() < kInFlight;
       ++i) {
    TFileRec& rec = table.files[i];
    if (rec.state != TFileState::NeedsDownload || rec.patch >= 0) continue;
    rec.state = TFileState::Downloading;
    const std::string url = PackedFileURL(state.baseURL, rec.name);
    auto sink = std::make_shared<StagingSink>(
        rec, state.stagingDir + PathDelim + LocalName(rec.name),
        !settings_.UpdateKey.empty());
    TransferRequest request;
    request.url = url;
    request.limits = settings_.limits.PackedFileFor(rec.packedSize);
    LogMessage("GET " + url);
    flights_.push_back({engine_->Start(request, sink), i + 1, rec.name, sink});
  }
}

void StreamedFetch::Complete(Flight& flight, TFileRec& rec, TRunState& state,
                             const SignedUpdate& signer) {
  StagingSink& sink = *flight.sink;
  if (sink.bodyBytes() != rec.packedSize) {
    ForceLogMessage(
        "ERROR: Packed size mismatch: " + std::to_string(sink.bodyBytes()) +
        " <> " + std::to_string(rec.packedSize) + " for " + rec.name);
    state.updateError = true;
    return;
  }
  VT_ASSERT(sink.bodyBytes() >= static_cast<std::int64_t>(kPackedHeaderSize));
  const std::int32_t unpacked = sink.headerLength().value_or(-1);
  VT_ASSERT(unpacked >= 0 && unpacked < kUnpackedLimit);
  const std::string destination =
      state.stagingDir + PathDelim + LocalName(rec.name);
  LogMessage("Unpacking " + destination +
             ", size: " + std::to_string(sink.bodyBytes() - kPackedHeaderSize) +
             " -> " + std::to_string(unpacked));
  CheckHeaderAgainstList(rec, unpacked);
  if (!sink.inflateError().empty()) throw EUnpackError(sink.inflateError());
  // A stream cut short: zlib would ask for more input.
  if (sink.within() && !sink.streamEnded()) throw EUnpackError("buffer error");
  const std::string refusal =
      signer.SignedDownloadRefusal(rec.name, sink.Sha256());
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Download refused: " + refusal);
    state.updateError = true;
    return;
  }
  CheckStreamedAgainstList(rec, sink.within(), sink.outBytes(), sink.Md5Hex());
  if (sink.dirFailed()) {
    ForceLogMessage("ERROR! Can't create dir for " + destination);
  }
  if (!sink.Commit()) {
    ForceLogMessage("ERROR! Failed to save file to " + destination);
    state.updateError = true;
    return;
  }
  rec.state = TFileState::Staged;
}

std::string StreamedFetch::RateText(std::int64_t downloaded,
                                    std::int64_t total) {
  const Clock::time_point now = Clock::now();
  if (!firstSample_) firstSample_ = now;
  const double at = std::chrono::duration<double>(now - *firstSample_).count();
  samples_.emplace_back(at, downloaded);
  while (samples_.size() > 2 && at - samples_[1].first >= kRateWindowSeconds) {
    samples_.erase(samples_.begin());
  }
  const auto& [since, from] = samples_.front();
  if (at - since < 1 || downloaded <= from) return "";
  const double rate = static_cast<double>(downloaded - from) / (at - since);
  const auto left = static_cast<std::int64_t>(
      static_cast<double>(std::max<std::int64_t>(total - downloaded, 0)) /
      rate);
  char text[64];
  std::snprintf(text, sizeof text, ", %.1f MB/s, %lld:%02lld left", rate / 1e6,
                static_cast<long long>(left / 60),
                static_cast<long long>(left % 60));
  return text;
}

}  // namespace vellumtide
