// How a listed file is fetched: a small table of strategies, tried in
// order. Each strategy says whether it can fetch an entry, from which URL
// and how many bytes it expects, makes the staged file from the body, and
// says what its failure means: the next strategy in the table that takes
// the entry, or the run's error when none is left. UpdateRun asks the
// table and knows no strategy by name.
//
// Adding a way to fetch (a resumed range, a streaming transfer) is one new
// strategy file and one entry in StandardFetchTable(): it takes the entries
// it can serve, ahead of the ones it should be tried before. Main thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_list.h"
#include "engine/patch_plan.h"
#include "engine/unpack_block.h"
#include "engine/update_env.h"

namespace vellumtide {

// What became of bytes handed to be staged (FetchContext::Stage).
enum class TStaging {
  kStaged,    // saved whole as the entry's staged file
  kRefused,   // the signature refused them; nothing saved
  kNotSaved,  // could not be saved; the run's error is set
};

// What a strategy works with; UpdateRun hands itself over as this.
class FetchContext {
 public:
  virtual ~FetchContext() = default;
  // UpdateHostUrl() + "/update/<version>/"
  virtual const std::string& baseURL() const = 0;
  virtual const PatchPlan& patches() const = 0;
  virtual UpdateEnv& env() const = 0;
  virtual UnpackBlock& block() = 0;
  // The entry's staged file's path.
  virtual std::string Destination(const TFileRec& rec) const = 0;
  // Checks bytes at out against the signature and the list and saves them
  // as the entry's staged file (Staged). Refused by the list: raises
  // EUnpackError; not saved: sets the run's error.
  virtual TStaging Stage(TFileRec& rec, bool within, const std::uint8_t* out,
                         std::int32_t bytes) = 0;
};

// What a failed or finished fetch leaves to the run.
enum class TFetchOutcome {
  kStaged,    // the entry is Staged
  kFallBack,  // try the next strategy that takes the entry
  kRunError,  // the run fails ("download error")
};

class FetchStrategy {
 public:
  virtual ~FetchStrategy() = default;

  // Whether it can fetch the entry as it stands now.
  virtual bool Takes(const TFileRec& rec, const FetchContext& c) const = 0;
  virtual std::string Url(const TFileRec& rec, const FetchContext& c) const = 0;
  // The body's length; also what the window counts for the entry.
  virtual std::int64_t ExpectedBytes(const TFileRec& rec,
                                     const FetchContext& c) const = 0;
  // As its download starts (a log line, say).
  virtual void Started(const TFileRec&, const FetchContext&) const {}
  // The request failed (bodyLength < 0) or its body is not ExpectedBytes
  // long: logs why and says what comes next.
  virtual TFetchOutcome Failed(TFileRec& rec, std::int64_t bodyLength,
                               FetchContext& c) = 0;
  // Makes the staged file from a body of the expected length. kFallBack
  // has logged why. Raises what staging raises for bytes that are not the
  // listed file.
  virtual TFetchOutcome Produce(TFileRec& rec, std::string body,
                                FetchContext& c) = 0;
  // At the start of a run, and once everything is downloaded (a summary
  // line, say).
  virtual void Begin() {}
  virtual void Finish() {}
};

class FetchTable {
 public:
  explicit FetchTable(std::vector<std::unique_ptr<FetchStrategy>> strategies)
      : strategies_(std::move(strategies)) {}

  // The index of the first strategy from `from` on that takes rec; -1 when
  // none does.
  int Choose(const TFileRec& rec, const FetchContext& c, int from = 0) const;
  FetchStrategy& at(int index) const { return *strategies_.at(index); }
  void Begin();
  void Finish();

 private:
  std::vector<std::unique_ptr<FetchStrategy>> strategies_;
};

// The strategies, one file each.
std::unique_ptr<FetchStrategy> PatchFetch();      // patch_fetch.cpp
std::unique_ptr<FetchStrategy> WholeFileFetch();  // whole_file_fetch.cpp

// Patch first where the version has one for the local copy, then the
// whole packed file, which takes every entry.
FetchTable StandardFetchTable();

}  // namespace vellumtide
