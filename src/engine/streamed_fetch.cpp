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

}  // namespace

StreamedWholeFile::StreamedWholeFile(TransferEngine& engine,
                                     const UpdateSettings& settings,
                                     const std::string& gameFolder)
    : engine_(engine),
      cap_(settings.rateCap, gameFolder + PathDelim + kBandwidthFileName) {}

StreamedWholeFile::~StreamedWholeFile() { Cancel(); }

std::string StreamedWholeFile::Url(const TFileRec& rec,
                                   const FetchContext& c) const {
  return PackedFileURL(c.baseURL(), rec.name);
}

TFetchOutcome StreamedWholeFile::Failed(TFileRec& rec, std::int64_t bodyLength,
                                        FetchContext&) {
  ForceLogMessage("ERROR: Packed size mismatch: " + std::to_string(bodyLength) +
                  " <> " + std::to_string(rec.packedSize) + " for " + rec.name);
  return TFetchOutcome::kRunError;
}

TFetchOutcome StreamedWholeFile::Produce(TFileRec&, std::string,
                                         FetchContext&) {
  throw EAssertionFailed(__FILE__, __LINE__);
}

void StreamedWholeFile::Cancel() {
  // Each sink removes its partial file as the last owner lets it go.
  for (const Flight& flight : flights_) engine_.Cancel(flight.id);
  flights_.clear();
  samples_.clear();
  firstSample_.reset();
}

void StreamedWholeFile::Tick(TFileTable& table, FetchContext& c) {
  engine_.SetRateCap(cap_.Current(Clock::now()));
  // Collect first: a raised error leaves the rest for the next tick, and
  // the flight it came from is gone.
  for (std::size_t i = 0; i < flights_.size();) {
    const TransferResult result = engine_.Poll(flights_[i].id);
    // Counted until its entry counts as staged, so that the rate shown
    // does not dip.
    table.downloadedSize += result.received;
    if (!IsFinal(result.status)) {
      ++i;
      continue;
    }
    Flight flight = std::move(flights_[i]);
    flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
    // The run cancels its transfers before a new list refills the table.
    TFileRec& rec = table.files[flight.index - 1];
    if (result.status == TRequestStatus::kFailed) {
      if (!result.failure.empty()) ForceLogMessage(result.failure);
      c.Settle(rec, TFetchOutcome::kRunError);
      continue;
    }
    c.Settle(rec, Complete(flight, rec, c));
  }
  for (std::int32_t i = 0; i < table.fileCount && flights_.size() < kInFlight;
       ++i) {
    TFileRec& rec = table.files[i];
    if (rec.state != TFileState::NeedsDownload || &c.Fetch(rec) != this) {
      continue;
    }
    rec.state = TFileState::Downloading;
    auto sink = std::make_shared<StagingSink>(rec, c.Destination(rec),
                                              !c.settings().UpdateKey.empty());
    TransferRequest request;
    request.url = Url(rec, c);
    request.limits = c.settings().limits.PackedFileFor(rec.packedSize);
    LogMessage("GET " + request.url);
    flights_.push_back({engine_.Start(request, sink), i + 1, sink});
  }
}

TFetchOutcome StreamedWholeFile::Complete(Flight& flight, TFileRec& rec,
                                          FetchContext& c) {
  StagingSink& sink = *flight.sink;
  if (sink.bodyBytes() != rec.packedSize) {
    return Failed(rec, sink.bodyBytes(), c);
  }
  VT_ASSERT(sink.bodyBytes() >= static_cast<std::int64_t>(kPackedHeaderSize));
  const std::int32_t unpacked = sink.headerLength().value_or(-1);
  VT_ASSERT(unpacked >= 0 && unpacked < kUnpackedLimit);
  const std::string destination = c.Destination(rec);
  LogMessage("Unpacking " + destination +
             ", size: " + std::to_string(sink.bodyBytes() - kPackedHeaderSize) +
             " -> " + std::to_string(unpacked));
  CheckHeaderAgainstList(rec, unpacked);
  if (!sink.inflateError().empty()) throw EUnpackError(sink.inflateError());
  // A stream cut short: zlib would ask for more input.
  if (sink.within() && !sink.streamEnded()) throw EUnpackError("buffer error");
  // With a signed list the signed digest speaks first, as for the slots.
  const std::string refusal =
      c.signer().SignedDownloadRefusal(rec.name, sink.Sha256());
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Download refused: " + refusal);
    return TFetchOutcome::kRunError;
  }
  CheckStreamedAgainstList(rec, sink.within(), sink.outBytes(), sink.Md5Hex());
  if (sink.dirFailed()) {
    ForceLogMessage("ERROR! Can't create dir for " + destination);
  }
  if (!sink.Commit()) {
    ForceLogMessage("ERROR! Failed to save file to " + destination);
    return TFetchOutcome::kRunError;
  }
  rec.state = TFileState::Staged;
  return TFetchOutcome::kStaged;
}

std::string StreamedWholeFile::RateText(std::int64_t downloaded,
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

std::unique_ptr<FetchStrategy> StreamedFetch(TransferEngine& engine,
                                             const UpdateSettings& settings,
                                             UpdateEnv& env) {
  return std::make_unique<StreamedWholeFile>(engine, settings,
                                             env.GameFolder());
}

}  // namespace vellumtide
