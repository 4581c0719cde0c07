// The whole packed file streamed through the transfer engine (the line-rate
// setting): many downloads in flight, each inflated, digested and written
// into a partial file beside its staged name as it arrives (StagingSink),
// within the player's bandwidth cap. Checked and logged as the whole file
// the slots bring; its failure is the run's. A fetch strategy of its own
// transfers: StandardFetchTable() puts it in place of the slots' whole
// file. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/bandwidth_cap.h"
#include "engine/fetch_table.h"
#include "engine/staging_sink.h"
#include "net/transfer_engine.h"

namespace vellumtide {

class StreamedWholeFile : public FetchStrategy {
 public:
  // engine must outlive it; the cap's setting file is beside the game.
  StreamedWholeFile(TransferEngine& engine, const UpdateSettings& settings,
                    const std::string& gameFolder);
  // Cancels what is in flight: nothing partial stays.
  ~StreamedWholeFile() override;
  StreamedWholeFile(const StreamedWholeFile&) = delete;
  StreamedWholeFile& operator=(const StreamedWholeFile&) = delete;

  bool Takes(const TFileRec&, const FetchContext&) const override {
    return true;
  }
  std::string Url(const TFileRec& rec, const FetchContext& c) const override;
  std::int64_t ExpectedBytes(const TFileRec& rec,
                             const FetchContext&) const override {
    return rec.packedSize;
  }
  // A body that is not the listed length.
  TFetchOutcome Failed(TFileRec& rec, std::int64_t bodyLength,
                       FetchContext& c) override;
  // Never handed a body: the slots leave its entries alone.
  TFetchOutcome Produce(TFileRec& rec, std::string body,
                        FetchContext& c) override;

  bool RunsOwnTransfers() const override { return true; }
  // Applies the cap, settles the downloads that ended (checked and staged
  // as the slots' whole file is: the same log lines, and the same errors
  // raised for a bad header or stream), then starts its entries that need
  // downloading, in list order, up to the bound in flight.
  void Tick(TFileTable& table, FetchContext& c) override;
  void Cancel() override;
  // The rate of the last few seconds and what it leaves to fetch.
  std::string RateText(std::int64_t downloaded, std::int64_t total) override;

 private:
  struct Flight {
    std::int32_t id = 0;
    std::int32_t index = 0;  // its entry's number
    std::shared_ptr<StagingSink> sink;
  };

  // Checks and stages one ended download; raises as the slots' whole file
  // does.
  TFetchOutcome Complete(Flight& flight, TFileRec& rec, FetchContext& c);

  TransferEngine& engine_;
  BandwidthCap cap_;
  std::vector<Flight> flights_;
  // (seconds since the first sample, bytes downloaded) of recent ticks.
  std::vector<std::pair<double, std::int64_t>> samples_;
  std::optional<std::chrono::steady_clock::time_point> firstSample_;
};

}  // namespace vellumtide
