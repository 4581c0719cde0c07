/*
 * Holds the fetch strategies in order of preference and passes the run's events to each of them.
 * An entry refers to its strategy by its index here, so the order must stay fixed during a run.
 */
#include "engine/fetch_table.h"

namespace vellumtide {

int FetchTable::Choose(const TFileRec& rec, const FetchContext& c,
                       int from) const {
  for (int i = from; i < static_cast<int>(strategies_.size()); ++i) {
    if (strategies_[i]->Takes(rec, c)) return i;
  }
  // Passing this -1 on to at() raises std::out_of_range.
  return -1;
}

void FetchTable::Begin() {
  for (auto& strategy : strategies_) strategy->Begin();
}

void FetchTable::Finish() {
  for (auto& strategy : strategies_) strategy->Finish();
}

void FetchTable::Checked(TFileRec& rec, LocalCopy& copy, FetchContext& c) {
  for (auto& strategy : strategies_) strategy->Checked(rec, copy, c);
}

void FetchTable::Tick(TFileTable& table, FetchContext& c) {
  for (auto& strategy : strategies_) strategy->Tick(table, c);
}

void FetchTable::Cancel() {
  for (auto& strategy : strategies_) strategy->Cancel();
}

std::string FetchTable::RateText(std::int64_t downloaded, std::int64_t total) {
  for (auto& strategy : strategies_) {
    std::string text = strategy->RateText(downloaded, total);
    if (!text.empty()) return text;
  }
  return "";
}

FetchTable StandardFetchTable(const UpdateSettings& settings, UpdateEnv& env) {
  std::vector<std::unique_ptr<FetchStrategy>> strategies;
  strategies.push_back(PatchFetch());
  // The engine is asked for only with the line-rate setting; when env has none, whole files go
  // through the run's slots instead.
  TransferEngine* engine = settings.lineRate ? env.Transfers() : nullptr;
  strategies.push_back(engine != nullptr ? StreamedFetch(*engine, settings, env)
                                         : WholeFileFetch());
  return FetchTable(std::move(strategies));
}

}  // namespace vellumtide
