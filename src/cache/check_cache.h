// The verified-file check cache: per game folder and user, the identity of
// each local file the check last hashed (size, both times, file id, volume)
// beside the list hash it computed. A file whose identity still equals its
// record takes the recorded hash without being read.
//
// What it trusts: that a file's content did not change while its size, its
// modification and change times and its file id stayed the same. What it
// cannot see: a change that restores all of them. On POSIX the change time
// cannot be set back by ordinary programs (only by setting the clock or
// writing the raw device); on Windows a program with write access can set
// it, so there a deliberate change can hide; and on either a write through
// a writable mapping of the file need not move its times. The full check
// (every file hashed: -verify, every kFullCheckIntervalSeconds, after a
// failed install) finds such a change, and so does the sample: each run
// hashes again the trusted records of one kSampleRuns-th of the names (a
// different one each run, so every record within kSampleRuns runs), about
// that share of the bytes.
//
// A record is never trusted when its times are not older than the moment it
// was taken (the cache file's own write time, and the clock when it was
// recorded) by the file system's time granularity: a file written again in
// the same time step would keep the same times.
//
// One thread at a time per object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cache/check_cache_format.h"
#include "cache/file_identity.h"

namespace vellumtide {

// The folder inside UserCacheBase() that holds the caches.
inline constexpr char kCheckCacheFolderName[] = "VellumtideCheck";
// The coarsest time step of the file systems a game may lie on (FAT's two
// seconds; also covers one-second file systems and coarse kernel clocks).
inline constexpr std::int64_t kTimeGranularityNs = 2'000'000'000;
// A full check is due when the last one is older than this.
inline constexpr std::int64_t kFullCheckIntervalSeconds = 30 * 24 * 3600;
// Every trusted record is hashed again once in this many runs.
inline constexpr std::uint32_t kSampleRuns = 64;

// This user's cache file for a game folder: UserCacheBase(), then
// kCheckCacheFolderName, then 16 lower-case hex digits of the FNV-1a 64 of
// gameFolder and ".cache". Empty when the user has no cache folder.
std::string CheckCacheFile(const std::string& gameFolder);

struct CheckLookup {
  // The open file's identity now, taken before it is read; what Record
  // wants after hashing. nullopt when the system cannot tell.
  std::optional<FileIdentity> identity;
  // The recorded list hash, when the record is trusted.
  std::optional<std::string> hash;
  // The record would be trusted but is this run's sample: the caller hashes
  // the file and Record tells whether the record held.
  bool sampled = false;
};

class CheckCache {
 public:
  // The cache of gameFolder (its absolute path) in CheckCacheFile.
  static CheckCache ForGameFolder(const std::string& gameFolder);
  // Loads file, the cache of gameFolder. A file that is missing,
  // unreadable, truncated, damaged, of another format version or another
  // game folder, owned by another user or writable by others is ignored
  // (the cache starts empty, ignored() says why) with one log line
  // "Check cache <file> ignored: <why>"; it is replaced at the next Save.
  // Never raises.
  CheckCache(std::string file, std::string gameFolder,
             std::int64_t timeGranularityNs = kTimeGranularityNs);

  const std::string& file() const { return file_; }
  // "" when the file was loaded, else why it was ignored.
  const std::string& ignored() const { return ignored_; }
  std::size_t size() const { return entries_.size(); }

  // The identity of the local copy of list entry name, open as file, and
  // its recorded hash when the record matches that identity exactly, the
  // cache trusts records at all (see TrustNothing) and name is not in this
  // run's sample. Otherwise the caller hashes the file and calls Record.
  // Never raises.
  CheckLookup Check(const std::string& name, NativeFile file);
  // Records that the file of list entry name, with identity as Check gave
  // it before the file was read, has the list hash hash (kListHashLength
  // upper-case hex digits). A record that could not be trusted later (its
  // times are within the granularity of now; a hash of another form)
  // removes the entry instead. False when the file's record had this very
  // identity and another hash: its content changed and the record could
  // not tell; logged as "Check cache: <name> changed without a change of
  // its size, times or file id". Never raises.
  bool Record(const std::string& name, const FileIdentity& identity,
              const std::string& hash);
  // For a full check (-verify, a due check, after a failed install):
  // from now on Check trusts no record; Record still refreshes them.
  void TrustNothing() { trustRecords_ = false; }

  // Seconds since 1970 UTC of the last full check; 0 when none is known.
  std::int64_t lastFullCheck() const { return lastFullCheck_; }
  // True when no full check is known, the last is older than
  // kFullCheckIntervalSeconds, or it lies in the future (the clock moved).
  bool FullCheckDue(std::int64_t nowSeconds) const;
  // Notes that a check which hashed every listed file ended at nowSeconds.
  void MarkFullCheck(std::int64_t nowSeconds) { lastFullCheck_ = nowSeconds; }

  // Writes the cache (see ReplacePrivateFile) in its folder, made for this
  // user only when missing. At most kMaxListEntries records: the ones
  // checked or recorded since loading come first. "" on success, otherwise
  // why not, also logged as "Check cache <file> not written: <why>"; the
  // run goes on without a cache. Never raises.
  std::string Save();

 private:
  struct Entry {
    CheckRecord record;
    bool used = false;  // checked or recorded since loading
  };

  void Load();
  bool Settled(const FileIdentity& identity, std::int64_t takenAt) const;

  std::string file_;
  std::string gameFolder_;
  std::int64_t granularity_;
  std::string ignored_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::int64_t lastFullCheck_ = 0;
  std::uint32_t runs_ = 0;
  bool trustRecords_ = true;
};

}  // namespace vellumtide
