// A changed file as a patch of its local copy, where the version's patch
// list has one for it (PatchPlan, chosen as the local copy is checked).
// Every way it fails falls back to the next strategy, with one line that
// names the file and why.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "codec/patch_codec.h"
#include "engine/fetch_table.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "trust/sha256.h"

namespace vellumtide {

namespace {

class Patch : public FetchStrategy {
 public:
  bool Takes(const TFileRec& rec, const FetchContext& c) const override {
    return c.patches().entry(rec.patch) != nullptr;
  }
  std::string Url(const TFileRec& rec, const FetchContext& c) const override {
    return c.baseURL() +
           PatchFileRelativePath(rec.name,
                                 c.patches().entry(rec.patch)->fromVersion);
  }
  std::int64_t ExpectedBytes(const TFileRec& rec,
                             const FetchContext& c) const override {
    return c.patches().entry(rec.patch)->patchSize;
  }
  void Started(const TFileRec& rec, const FetchContext& c) const override {
    const PatchEntry& patch = *c.patches().entry(rec.patch);
    LogMessage("Patch of " + rec.name + " from version " +
               std::to_string(patch.fromVersion) + ": " +
               std::to_string(patch.patchSize) + " bytes instead of " +
               std::to_string(rec.packedSize));
  }
  TFetchOutcome Failed(TFileRec& rec, std::int64_t bodyLength,
                       FetchContext&) override {
    return NotUsed(rec, bodyLength < 0 ? "its download failed"
                                       : "it is not of the listed length");
  }
  TFetchOutcome Produce(TFileRec& rec, std::string body,
                        FetchContext& c) override {
    LogMessage("Patching " + c.Destination(rec) + ", size: " +
               std::to_string(body.size()) + " -> " + std::to_string(rec.size));
    const std::int64_t patchBytes = ExpectedBytes(rec, c);
    std::string why = Apply(rec, body, c);
    std::string().swap(body);
    if (why.empty()) {
      try {
        const TStaging staging =
            c.Stage(rec, true, c.block().Ready().data.get(), rec.size);
        if (staging == TStaging::kStaged) {
          patchedBytes_ += patchBytes;
          patchedWholeBytes_ += rec.packedSize;
          return TFetchOutcome::kStaged;
        }
        // A file that could not be saved is the run's error, as for a
        // whole file.
        if (staging == TStaging::kNotSaved) return TFetchOutcome::kRunError;
        why = "its result is refused";
      } catch (const EUnpackError& e) {
        why = e.what();
      }
    }
    return NotUsed(rec, why);
  }
  void Checked(TFileRec& rec, LocalCopy& copy, FetchContext& c) override {
    rec.patch = -1;
    // Only the game's own copy is a patch's source: a staged one goes.
    if (!c.settings().patches || !copy.game ||
        rec.state != TFileState::NeedsDownload) {
      return;
    }
    if (!copy.hashed) {
      // A copy of another size is hashed only when a patch could take it.
      if (copy.length < 0 || copy.length >= kUnpackedLimit ||
          !c.patches().HasSource(rec.name, copy.length)) {
        return;
      }
      copy.digest = c.LocalDigest(copy.path, copy.shown, copy.length);
      copy.hashed = true;
      copy.cost = copy.length;
    } else if (copy.digest.empty()) {
      return;
    }
    rec.patch = c.patches().Find(rec.name, copy.length, copy.digest);
  }
  void Begin() override {
    patchedBytes_ = 0;
    patchedWholeBytes_ = 0;
  }
  void Finish() override {
    if (patchedBytes_ > 0) {
      ForceLogMessage("Patches: downloaded " + std::to_string(patchedBytes_) +
                      " bytes instead of " +
                      std::to_string(patchedWholeBytes_));
    }
  }

 private:
  static TFetchOutcome NotUsed(TFileRec& rec, const std::string& why) {
    ForceLogMessage("Patch of " + rec.name + " not used: " + why +
                    "; downloading the whole file");
    rec.patch = -1;
    return TFetchOutcome::kFallBack;
  }

  // Builds the entry's file from its patch (body) and the local copy into
  // the unpack block; "" when done, otherwise why not.
  static std::string Apply(const TFileRec& rec, const std::string& body,
                           FetchContext& c) {
    const PatchEntry* found = c.patches().entry(rec.patch);
    if (found == nullptr) return "the patch list changed";
    const PatchEntry& patch = *found;
    if (Sha256Hex(Sha256(body.data(), body.size())) != patch.patchSha256) {
      return "the patch is not the one listed";
    }
    UpdateEnv& env = c.env();
    const std::string local = env.GamePath(rec.name);
    std::string source;
    try {
      if (env.GetFileLength(local) != patch.sourceSize) {
        return "the local file changed";
      }
      source.resize(static_cast<std::size_t>(patch.sourceSize));
      env.ReadFilePart(local, source.data(), 0,
                       static_cast<std::int32_t>(source.size()));
    } catch (const std::exception& e) {
      return std::string("the local file cannot be read: ") + e.what();
    }
    if (Sha256Hex(Sha256(source.data(), source.size())) != patch.sourceSha256) {
      return "the local file changed";
    }
    if (rec.size < 0 || patch.resultSize != rec.size) {
      return "it makes another size than the list's";
    }
    InflateBlock& block = c.block().Ready();
    GrowInflateBlock(block, static_cast<std::size_t>(rec.size) + 1);
    const std::string error = ApplyPatch(source, body, block.data.get(),
                                         static_cast<std::size_t>(rec.size));
    if (!error.empty()) return "it does not apply: " + error;
    if (Sha256Hex(
            Sha256(block.data.get(), static_cast<std::size_t>(rec.size))) !=
        patch.resultSha256) {
      return "it makes another file than the one listed";
    }
    return "";
  }

  // Of the files staged from patches: the patches' bytes and the packed
  // files' bytes they stood for.
  std::int64_t patchedBytes_ = 0;
  std::int64_t patchedWholeBytes_ = 0;
};

}  // namespace

std::unique_ptr<FetchStrategy> PatchFetch() {
  return std::make_unique<Patch>();
}

}  // namespace vellumtide
