/*
 * Decides for each game file whether its recorded hash will do or its bytes must be read. The
 * constructor settles whether records may be trusted at all, which has to come before the first
 * Hash. Each Hash call then adds to the two counters that Finish logs once before saving the
 * cache.
 */
#include "engine/cached_check.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/log.h"

namespace vellumtide {

namespace {

// Files other than deletion markers (which the installer leaves) were staged
// by a run whose install did not take them.
bool HoldsStagedFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing folder from throwing: the loop does not run and the
  // answer is false.
  std::error_code ec;
  if (folder.empty()) return false;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (!it->path().filename().string().ends_with(kDeletionSuffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

CachedCheck::CachedCheck(bool verify, const std::string& stagingDir,
                         const std::string& gameFolder, std::int64_t nowSeconds)
    : cache_(CheckCache::ForGameFolder(gameFolder)) {
  std::string why;
  if (verify) {
    why = "-verify";
  } else if (cache_.FullCheckDue(nowSeconds)) {
    // The reasons are tried in order and one is logged; the staging folder is walked only when the
    // earlier two do not apply.
    why = "last full check not within 30 days";
  } else if (HoldsStagedFiles(stagingDir)) {
    why = "files left in the staging folder";
  }
  if (why.empty()) return;
  fullCheck_ = true;
  cache_.TrustNothing();
  ForceLogMessage("Full check: " + why);
}

CachedHash CachedCheck::Hash(const std::string& name, const std::string& path,
                             std::int64_t listedSize) {
  CachedHash result;
  try {
    ReadOnlyFile file(path);
    const CheckLookup lookup = cache_.Check(name, file.native());
    result.length =
        lookup.identity ? lookup.identity->size : GetFileLength(path);
    // A file of the wrong size is never read: it returns with an empty digest and raises neither
    // counter.
    if (result.length != listedSize) return result;
    if (lookup.hash) {
      ++trusted_;
      result.digest = *lookup.hash;
      result.trusted = true;
      return result;
    }
    // A sample whose record holds counts as trusted.
    ++(lookup.sampled ? trusted_ : hashed_);
    const auto count = static_cast<std::int32_t>(result.length);
    auto data =
        std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(count));
    file.ReadFromStart(data.get(), count);
    result.digest = MD5Hex(data.get(), count).substr(0, kListHashLength);
    // A sampled file was counted as trusted in advance. When Record returns false for it, the
    // count moves over to hashed.
    if (lookup.identity &&
        !cache_.Record(name, *lookup.identity, result.digest) &&
        lookup.sampled) {
      --trusted_;
      ++hashed_;
    }
  } catch (const std::exception& e) {
    // A length still at -1 means the file could not be opened, which a missing file does too, so
    // it is not logged.
    if (result.length >= 0) {
      ForceLogMessage("File read error: " + LocalName(name) + " - " + e.what());
    }
    result.digest.clear();
  }
  return result;
}

void CachedCheck::Finish(std::int64_t nowSeconds) {
  if (finished_) return;
  finished_ = true;
  // Marked before Save, and just for a full check, so an ordinary run does not put off the next
  // one.
  if (fullCheck_) cache_.MarkFullCheck(nowSeconds);
  ForceLogMessage("Check cache: " + std::to_string(trusted_) + " trusted, " +
                  std::to_string(hashed_) + " hashed");
  cache_.Save();
}

}  // namespace vellumtide
