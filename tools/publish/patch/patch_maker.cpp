/*
 * Makes patches that turn earlier versions' files into those of the version being packed. Earlier
 * file lists are read first, a job is built for each file that differs from at least one of them,
 * and worker threads take jobs by a shared counter. Each job keeps its own results, so they are
 * merged without a lock once the threads have ended, and patches over the limit are then dropped.
 * Jobs hold pointers into the request and the earlier lists, which must outlive them. Separately,
 * a patch list's text can be turned into the entries its signature covers.
 */
#include "tools/publish/patch/patch_maker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "codec/md5_digest.h"
#include "codec/patch_codec.h"
#include "format/update_format.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/site/packed_content.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/hex_text.h"
#include "trust/sha256.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

struct Earlier {
  std::int32_t version = 0;
  std::map<std::string, FileListEntry> entries;
};

// The newest count versions below version whose list reads; a list that
// does not read is passed over with a line in skipped.
std::vector<Earlier> EarlierVersions(const fs::path& site, std::int32_t version,
                                     int count,
                                     std::vector<std::string>& skipped) {
  std::vector<Earlier> earlier;
  const std::vector<std::int32_t> versions = PublishedVersions(site);
  // Walks from the back, which is newest first as long as PublishedVersions ascends. A version
  // passed over does not use up count: below version 8, with 7, 6 and 5 published, count 2 and an
  // unreadable 6, the result is 7 and 5.
  for (auto it = versions.rbegin();
       it != versions.rend() && static_cast<int>(earlier.size()) < count;
       ++it) {
    if (*it >= version) continue;
    Earlier e{*it, {}};
    try {
      const std::string list =
          ReadSiteFile(VersionFolder(site, *it) / kFileListName, kMaxListBytes)
              .value_or(std::string());
      for (FileListEntry& entry : ReadFileList(list)) {
        // Copied, since entry is moved from in the same call. For a name listed twice, emplace
        // keeps the first.
        std::string name = entry.name;
        e.entries.emplace(std::move(name), std::move(entry));
      }
    } catch (const EPublishError& error) {
      skipped.push_back("no patches from version " + std::to_string(*it) +
                        ": its file list does not read: " + error.what());
      continue;
    }
    earlier.push_back(std::move(e));
  }
  return earlier;
}

// A file of the version and the earlier files it differs from, newest first.
struct Job {
  // Points into the request's entries; the pointers in sources point into the earlier versions'
  // maps.
  const FileListEntry* entry;
  std::vector<std::pair<std::int32_t, const FileListEntry*>> sources;
  std::vector<PatchEntry> made;
  std::vector<std::string> skipped;
};

class PatchMaker {
 public:
  PatchMaker(const PatchRequest& request, std::vector<Job>& jobs)
      : request_(request), jobs_(jobs) {
    // Pointers are sorted, not the jobs, which keep the order of the request's entries for the
    // merge. The vector must not grow after this.
    for (Job& job : jobs_) order_.push_back(&job);
    // Largest first, so that no big file is left for the end.
    std::stable_sort(order_.begin(), order_.end(),
                     [](const Job* a, const Job* b) {
                       return a->entry->size > b->entry->size;
                     });
  }

  void Run(unsigned threads) {
    {
      std::vector<std::jthread> workers;
      // One job per thread: a job holds a file's content twice and a patch.
      for (unsigned i = 0; i < std::min<std::size_t>(threads, order_.size());
           ++i) {
        workers.emplace_back([this] { Work(); });
      }
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Work() {
    try {
      // The atomic counter gives each index to one worker, so a job's fields need no lock. failed_
      // is looked at between jobs, so a job under way runs on.
      for (std::size_t i = next_++; i < order_.size() && !failed_;
           i = next_++) {
        Make(*order_[i]);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }

  void Make(Job& job) {
    const FileListEntry& entry = *job.entry;
    // Not caught in this method, so a target that does not read ends the whole run, while an
    // unreadable source below costs only its own patch.
    const std::string target = ReadListedContent(request_.versionFolder, entry);
    const std::string targetSha256 =
        Sha256Hex(Sha256(target.data(), target.size()));
    for (const auto& [from, old] : job.sources) {
      const std::string whose = "no patch of " + entry.name + " from version " +
                                std::to_string(from) + ": ";
      std::string source;
      try {
        source = ReadListedContent(VersionFolder(request_.site, from), *old);
      } catch (const EPublishError& e) {
        job.skipped.push_back(whose + e.what());
        continue;
      }
      const std::string patch = MakePatch(source, target);
      const auto patchSize = static_cast<std::int64_t>(patch.size());
      // Worth a second request only when it saves at least half.
      if (patchSize * 2 > entry.packedSize) continue;
      const fs::path file =
          request_.versionFolder / PatchFileRelativePath(entry.name, from);
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling one at this path counts and is
      // left in place.
      if (fs::exists(fs::symlink_status(file, ec))) {
        job.skipped.push_back(whose + "a packed folder takes its place");
        continue;
      }
      ReplaceFile(file, patch);
      PatchEntry made;
      made.name = entry.name;
      made.fromVersion = from;
      made.sourceSize = static_cast<std::int64_t>(source.size());
      made.sourceMd5 = PatchSourceMd5(source);
      made.sourceSha256 = Sha256Hex(Sha256(source.data(), source.size()));
      made.patchSize = patchSize;
      made.patchSha256 = Sha256Hex(Sha256(patch.data(), patch.size()));
      made.resultSize = entry.size;
      made.resultSha256 = targetSha256;
      job.made.push_back(std::move(made));
    }
    // Counted once per job, patches or not, to match the totals set in MakePatches.
    if (request_.progress) request_.progress->AddFile(entry.size);
  }

  const PatchRequest& request_;
  std::vector<Job>& jobs_;
  std::vector<Job*> order_;  // in the order they are worked on
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

MadePatches MakePatches(const PatchRequest& request) {
  MadePatches result;
  result.list.version = request.version;
  const std::vector<Earlier> earlier = EarlierVersions(
      request.site, request.version, request.earlierVersions, result.skipped);
  std::vector<Job> jobs;
  std::int64_t bytes = 0;
  for (const FileListEntry& entry : request.entries) {
    if (IsDeletionMarker(entry.name)) continue;
    Job job{&entry, {}, {}, {}};
    for (const Earlier& e : earlier) {
      const auto it = e.entries.find(entry.name);
      // A file new since that version has no source there, and one with the same size and hash
      // needs no patch.
      if (it != e.entries.end() &&
          (it->second.size != entry.size || it->second.hash != entry.hash)) {
        job.sources.emplace_back(e.version, &it->second);
      }
    }
    if (job.sources.empty()) continue;
    bytes += entry.size;
    jobs.push_back(std::move(job));
  }
  if (jobs.empty()) return result;
  if (request.progress) {
    const PackCounts counts = request.progress->Counts();
    // Adds to the totals already there: 200 files before and 30 jobs make 230.
    request.progress->SetTotals(
        counts.filesTotal + static_cast<std::int64_t>(jobs.size()),
        counts.bytesTotal + bytes);
  }
  const unsigned threads =
      request.threads != 0 ? request.threads
                           : std::max(1u, std::thread::hardware_concurrency());
  PatchMaker(request, jobs).Run(threads);

  std::vector<std::int32_t> froms;
  // Merged in the order of the request's entries, not the order worked on, so the list does not
  // depend on thread timing.
  for (Job& job : jobs) {
    for (std::string& line : job.skipped)
      result.skipped.push_back(std::move(line));
    for (PatchEntry& made : job.made) {
      froms.push_back(made.fromVersion);
      result.list.patches.push_back(std::move(made));
    }
  }
  if (result.list.patches.size() > request.maxPatches) {
    // The newest versions' patches serve the most players.
    std::sort(froms.begin(), froms.end(), std::greater<>());
    // With patches from versions 9, 9, 8, 8, 7 and maxPatches 3, oldestKept is 8 and
    // fromOldestKept is 1: both from 9 stay, then the first from 8 in list order, and the other
    // two are dropped.
    const std::int32_t oldestKept = froms[request.maxPatches - 1];
    std::size_t fromOldestKept = static_cast<std::size_t>(std::count(
        froms.begin(), froms.begin() + request.maxPatches, oldestKept));
    std::vector<PatchEntry> kept;
    std::size_t dropped = 0;
    for (PatchEntry& p : result.list.patches) {
      bool keep = p.fromVersion > oldestKept;
      if (p.fromVersion == oldestKept && fromOldestKept > 0) {
        keep = true;
        --fromOldestKept;
      }
      if (keep) {
        kept.push_back(std::move(p));
        continue;
      }
      std::error_code ec;
      // Make has already written this file, so it has to go along with its entry. Passing ec keeps
      // a failed removal from throwing.
      fs::remove(
          request.versionFolder / PatchFileRelativePath(p.name, p.fromVersion),
          ec);
      ++dropped;
    }
    result.list.patches = std::move(kept);
    result.skipped.push_back(std::to_string(dropped) +
                             " patches from the oldest versions dropped: "
                             "the patch list holds at most " +
                             std::to_string(request.maxPatches));
  }
  // Summed after the trim, so dropped patches do not count.
  for (const PatchEntry& p : result.list.patches)
    result.patchBytes += p.patchSize;
  return result;
}

std::string PatchSourceMd5(const std::string& content) {
  std::string hex =
      MD5Hex(content.data(), static_cast<std::int32_t>(content.size()));
  // Taken as unsigned char because tolower is undefined for negative char values.
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return hex;
}

SignedList PatchSignedList(const std::string& text, std::int32_t version,
                           std::optional<std::int64_t> expires) {
  const PatchListParse parse = ParsePatchList(text);
  if (!parse.list) {
    throw EPublishError(std::string(kPatchListName) + ": " + parse.error);
  }
  SignedList list;
  list.version = version;
  list.expires = expires;
  // Hashes the text as given, not a list written out again, so the caller must pass the very bytes
  // that are published.
  list.listSha256 = Sha256(text.data(), text.size());
  for (const PatchEntry& p : parse.list->patches) {
    const auto digest = FromHex(p.patchSha256, sizeof(Sha256Digest));
    SignedFile file{p.name + kPatchNameInfix + std::to_string(p.fromVersion),
                    {}};
    std::copy(digest->begin(), digest->end(), file.sha256.begin());
    list.files.push_back(std::move(file));
  }
  return list;
}

}  // namespace vellumtide::publish
