// How a listed file is fetched: a small table of strategies, tried in
// order. Each strategy says whether it can fetch an entry, from which URL
// and how many bytes it expects, makes the staged file from the body, and
// says what its failure means: the next strategy in the table that takes
// the entry, or the run's error when none is left. UpdateRun asks the
// table and knows no strategy by name.
//
// Adding a way to fetch (a resumed range, a streaming transfer) is one new
// strategy file and one entry in StandardFetchTable(): it takes the entries
// it can serve, ahead of the ones it should be tried before. A strategy
// either hands its URL to the run's two request slots and makes the staged
// file from the body they bring, or runs its transfers itself
// (RunsOwnTransfers), ticked by the run. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_list.h"
#include "engine/patch_plan.h"
#include "engine/signed_update.h"
#include "engine/unpack_block.h"
#include "engine/update_env.h"
#include "engine/update_settings.h"

namespace vellumtide {

// What became of bytes handed to be staged (FetchContext::Stage).
enum class TStaging {
  kStaged,    // saved whole as the entry's staged file
  kRefused,   // the signature refused them; nothing saved
  kNotSaved,  // could not be saved; the run's error is set
};

// What a failed or finished fetch leaves to the run.
enum class TFetchOutcome {
  kStaged,    // the entry is Staged
  kFallBack,  // try the next strategy that takes the entry
  kRunError,  // the run fails ("download error")
};

// What the check found of an entry's local copy (the game's, a staged one
// or a new installer beside the running one).
struct LocalCopy {
  std::string path;          // the file compared
  std::string shown;         // how log lines name it
  bool game = false;         // the game's own copy
  std::int64_t length = -1;  // -1: none
  bool hashed = false;       // digest was taken (it is "" when unreadable)
  std::string digest;        // its list hash
  // The bytes the check counts against the tick's budget.
  std::int64_t cost = 0;
};

class FetchStrategy;

// What a strategy works with; UpdateRun hands itself over as this.
class FetchContext {
 public:
  virtual ~FetchContext() = default;
  virtual const UpdateSettings& settings() const = 0;
  virtual const SignedUpdate& signer() const = 0;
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
  // The list hash of the first length bytes of path ("" when it cannot be
  // read, with a log line naming it as shown).
  virtual std::string LocalDigest(const std::string& path,
                                  const std::string& shown,
                                  std::int64_t length) = 0;
  // The strategy the entry is fetched with now.
  virtual FetchStrategy& Fetch(const TFileRec& rec) const = 0;
  // What an outcome does to the entry and the run: the next strategy after
  // a fall-back, the run's error when none is left.
  virtual void Settle(TFileRec& rec, TFetchOutcome outcome) = 0;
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
  // Once an entry's local copy is checked, before the table chooses its
  // strategy: what the strategy needs of the copy (a patch's source, say).
  // May hash the copy (copy.hashed, copy.cost).
  virtual void Checked(TFileRec&, LocalCopy&, FetchContext&) {}

  // True for a strategy that runs its transfers itself: the run's slots
  // leave its entries to Tick.
  virtual bool RunsOwnTransfers() const { return false; }
  // Such a strategy's tick: settles the entries whose transfers ended,
  // starts entries that need downloading with it, and adds the bytes of
  // running ones to downloadedSize. Raises what staging raises.
  virtual void Tick(TFileTable&, FetchContext&) {}
  // Ends every transfer it runs, leaving nothing of them: the run failed,
  // restarts or ends.
  virtual void Cancel() {}
  // ", <rate> MB/s, <m:ss> left" for the label once it knows a rate; "".
  virtual std::string RateText(std::int64_t, std::int64_t) { return ""; }
};

class FetchTable {
 public:
  explicit FetchTable(std::vector<std::unique_ptr<FetchStrategy>> strategies)
      : strategies_(std::move(strategies)) {}

  // The index of the first strategy from `from` on that takes rec; -1 when
  // none does.
  int Choose(const TFileRec& rec, const FetchContext& c, int from = 0) const;
  FetchStrategy& at(int index) const { return *strategies_.at(index); }
  // Each of these calls every strategy's in turn.
  void Begin();
  void Finish();
  void Checked(TFileRec& rec, LocalCopy& copy, FetchContext& c);
  void Tick(TFileTable& table, FetchContext& c);
  void Cancel();
  // The first strategy's text that is not "".
  std::string RateText(std::int64_t downloaded, std::int64_t total);

 private:
  std::vector<std::unique_ptr<FetchStrategy>> strategies_;
};

// The strategies, one file each.
std::unique_ptr<FetchStrategy> PatchFetch();      // patch_fetch.cpp
std::unique_ptr<FetchStrategy> WholeFileFetch();  // whole_file_fetch.cpp
// The whole packed file streamed through engine, many at once, within the
// player's cap (the setting file beside the game in env).
std::unique_ptr<FetchStrategy> StreamedFetch(
    TransferEngine& engine, const UpdateSettings& settings,
    UpdateEnv& env);  // streamed_fetch.cpp

// Patch first where the version has one for the local copy, then the
// whole packed file, which takes every entry: streamed with the line-rate
// setting where env has a transfer engine, through the slots otherwise.
FetchTable StandardFetchTable(const UpdateSettings& settings, UpdateEnv& env);

}  // namespace vellumtide
