/*
 * Loads one game folder's saved file identities and hashes into a map, answers lookups from it and
 * writes it back. The constructor runs Load, which either fills the map or sets a reason and
 * leaves it empty. Check then hands out a stored hash or leaves the caller to hash the file and
 * pass the result to Record, with the identity Check returned. Both mark the entries they keep as
 * used, and Save writes those first, so it belongs after the checks.
 */
#include "cache/check_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cache/private_store.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(folder, error);
  if (error) return folder;
  path = path.lexically_normal();
  // "/games/x/" and "/games/x" are one folder, and so one cache.
  if (!path.has_filename() && path.has_relative_path()) {
    // The normalised "/games/x/" ends in an empty file name, and parent_path drops just that. A
    // bare root has no relative part and is left alone.
    path = path.parent_path();
  }
  return path.string();
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogCacheLine(const std::string& file, const std::string& what,
                  const std::string& why) {
  LogMessage("Check cache " + (file.empty() ? "" : file + " ") + what + ": " +
             why);
}

constexpr char kNoCacheFolder[] = "this user has no cache folder";

}  // namespace

std::string CheckCacheFile(const std::string& gameFolder) {
  const std::string base = UserCacheBase();
  if (base.empty()) return "";
  // Sixteen hex digits and the terminating zero; the format pads small hashes with zeros.
  char name[17];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(Fnv1a64(gameFolder)));
  return base + PathDelim + kCheckCacheFolderName + PathDelim + name + ".cache";
}

CheckCache CheckCache::ForGameFolder(const std::string& gameFolder) {
  const std::string folder = AbsoluteFolder(gameFolder);
  return CheckCache(CheckCacheFile(folder), folder);
}

CheckCache::CheckCache(std::string file, std::string gameFolder,
                       std::int64_t timeGranularityNs)
    : file_(std::move(file)),
      gameFolder_(std::move(gameFolder)),
      granularity_(timeGranularityNs) {
  Load();
  if (!ignored_.empty()) LogCacheLine(file_, "ignored", ignored_);
}

void CheckCache::Load() {
  if (file_.empty()) {
    ignored_ = kNoCacheFolder;
    return;
  }
  // Asking for one byte past the limit lets the size test below tell a file of exactly the limit
  // from a longer one.
  PrivateFileRead read = ReadPrivateFile(file_, kMaxCheckCacheSize + 1);
  if (!read.refusal.empty()) {
    ignored_ = read.refusal;
    return;
  }
  if (read.content.size() > kMaxCheckCacheSize) {
    ignored_ =
        "it is larger than " + std::to_string(kMaxCheckCacheSize) + " bytes";
    return;
  }
  CheckCacheParse parse = ParseCheckCache(read.content);
  if (!parse.data) {
    ignored_ = parse.error;
    return;
  }
  // The file name holds only a 64-bit hash of the folder, so two folders could share it; the
  // stored path tells them apart.
  if (parse.data->gameFolder != gameFolder_) {
    ignored_ = "it belongs to another game folder";
    return;
  }
  lastFullCheck_ = parse.data->lastFullCheck;
  runs_ = parse.data->runs;
  // A record taken too close to the file's last change is dropped at once:
  // kept, it would look settled after the next Save.
  for (auto& [name, record] : parse.data->records) {
    if (Settled(record.identity, read.writeTime)) {
      entries_.emplace(name, Entry{std::move(record), false});
    }
  }
}

bool CheckCache::Settled(const FileIdentity& identity,
                         std::int64_t takenAt) const {
  std::int64_t limit = 0;
  // With takenAt at 10 s and a granularity of 2 s the limit is 8 s: a file last touched at 7.9 s
  // is settled, one at 8 s is not. An overflow counts as not settled.
  if (__builtin_sub_overflow(takenAt, granularity_, &limit)) return false;
  return std::max(identity.modified, identity.changed) < limit;
}

CheckLookup CheckCache::Check(const std::string& name, NativeFile file) {
  CheckLookup lookup;
  lookup.identity = IdentityOfOpenFile(file);
  auto it = entries_.find(name);
  if (it == entries_.end()) return lookup;
  if (!lookup.identity || it->second.record.identity != *lookup.identity) {
    entries_.erase(it);
    return lookup;
  }
  // Set before the trust test, so entries seen in a full check or as a sample also go first in
  // Save.
  it->second.used = true;
  if (!trustRecords_) return lookup;
  // A name's remainder is fixed while the saved run count grows by one, so a name with remainder 5
  // is sampled in runs 5, 69 and 133.
  if (Fnv1a64(name) % kSampleRuns == runs_ % kSampleRuns) {
    lookup.sampled = true;
  } else {
    lookup.hash = it->second.record.hash;
  }
  return lookup;
}

bool CheckCache::Record(const std::string& name, const FileIdentity& identity,
                        const std::string& hash) {
  const auto it = entries_.find(name);
  // Must be worked out before the entry is replaced below. A hash of another form says nothing
  // about the content, so it does not count as a contradiction.
  const bool held = it == entries_.end() || !IsListHash(hash) ||
                    it->second.record.identity != identity ||
                    it->second.record.hash == hash;
  if (!held) {
    LogMessage("Check cache: " + name +
               " changed without a change of its size, times or file id");
  }
  // The name, size and hash rules match those of ParseCheckCache, where one record that breaks
  // them gets the whole file refused.
  if (name.empty() || name.size() > kMaxListLineBytes || identity.size < 0 ||
      !IsListHash(hash) || !Settled(identity, NowNs())) {
    entries_.erase(name);
  } else {
    entries_.insert_or_assign(name, Entry{CheckRecord{identity, hash}, true});
  }
  return held;
}

bool CheckCache::FullCheckDue(std::int64_t nowSeconds) const {
  std::int64_t age = 0;
  if (lastFullCheck_ == 0 ||
      __builtin_sub_overflow(nowSeconds, lastFullCheck_, &age)) {
    return true;
  }
  return age < 0 || age >= kFullCheckIntervalSeconds;
}

std::string CheckCache::Save() {
  std::string why;
  if (file_.empty()) {
    why = kNoCacheFolder;
  } else if (gameFolder_.empty() || gameFolder_.size() > kMaxCachedFolderSize) {
    why = "the game folder's path is empty or too long";
  } else {
    why = PreparePrivateFolder(file_.substr(0, file_.rfind(PathDelim)));
  }
  if (why.empty()) {
    CheckCacheData data;
    data.gameFolder = gameFolder_;
    data.lastFullCheck = lastFullCheck_;
    // runs_ itself stays as loaded, so saving twice in one run still counts as one run.
    data.runs = runs_ + 1;
    // The first pass takes used entries, the second fills the room left with the others.
    for (const bool used : {true, false}) {
      for (const auto& [name, entry] : entries_) {
        if (entry.used != used) continue;
        if (data.records.size() == static_cast<std::size_t>(kMaxListEntries)) {
          break;
        }
        data.records.emplace(name, entry.record);
      }
    }
    why = ReplacePrivateFile(file_, EncodeCheckCache(data));
  }
  if (!why.empty()) LogCacheLine(file_, "not written", why);
  return why;
}

}  // namespace vellumtide
