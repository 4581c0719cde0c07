#include "engine/fetch_table.h"

namespace vellumtide {

int FetchTable::Choose(const TFileRec& rec, const FetchContext& c,
                       int from) const {
  for (int i = from; i < static_cast<int>(strategies_.size()); ++i) {
    if (strategies_[i]->Takes(rec, c)) return i;
  }
  return -1;
}

void FetchTable::Begin() {
  for (auto& strategy : strategies_) strategy->Begin();
}

void FetchTable::Finish() {
  for (auto& strategy : strategies_) strategy->Finish();
}

FetchTable StandardFetchTable() {
  std::vector<std::unique_ptr<FetchStrategy>> strategies;
  strategies.push_back(PatchFetch());
  strategies.push_back(WholeFileFetch());
  return FetchTable(std::move(strategies));
}

}  // namespace vellumtide
