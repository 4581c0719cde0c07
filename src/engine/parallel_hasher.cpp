/*
 * Worker threads take jobs from one queue and leave results in a map, from which the main thread
 * collects them. An entry is queued with Add, watched with Pending by its index and fetched with
 * Take by its path. The queue, the pending set, the results and the stop flag are shared under
 * mutex_, while files are read and hashed outside it.
 */
#include "engine/parallel_hasher.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"

namespace vellumtide {

namespace {

// Read in pieces: memory stays bounded whatever the files' sizes.
constexpr std::int32_t kPiece = 1 << 20;

}  // namespace

ParallelHasher::ParallelHasher(unsigned threads) {
  // With no thread at all, queued entries would stay pending for good.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

ParallelHasher::~ParallelHasher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that a thread about to sleep cannot miss the wake-up. Threads look at
    // it only between files, so the joins wait for files already begun.
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ParallelHasher::Add(std::int32_t index, const std::string& path,
                         std::int64_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({index, path, length});
    pending_.insert(index);
  }
  wake_.notify_one();
}

bool ParallelHasher::Pending(std::int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.count(index) != 0;
}

bool ParallelHasher::Take(const std::string& path, std::int64_t length,
                          std::string& digest, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = results_.find(path);
  // A result of another length stays in the map.
  if (it == results_.end() || it->second.length != length) return false;
  digest = std::move(it->second.digest);
  error = std::move(it->second.error);
  results_.erase(it);
  return true;
}

void ParallelHasher::Run() {
  auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result result{job.length, "", ""};
    try {
      Md5Stream md5;
      std::int64_t done = 0;
      while (done < job.length) {
        // A file of 2500000 bytes is read as 1048576, 1048576 and 402848.
        const auto count = static_cast<std::int32_t>(
            std::min<std::int64_t>(kPiece, job.length - done));
        // Lengths are those of list entries: 32-bit.
        ReadFilePart(job.path, piece.get(), static_cast<std::int32_t>(done),
                     count);
        md5.Add(piece.get(), static_cast<std::size_t>(count));
        done += count;
      }
      result.digest = md5.FinishHex().substr(0, kListHashLength);
    } catch (const std::exception& e) {
      // The digest stays empty, which tells Take's caller that reading failed.
      result.error = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored under the same lock that ends the pending state: once Pending is false, the result is
    // there.
    results_[job.path] = std::move(result);
    pending_.erase(job.index);
  }
}

}  // namespace vellumtide
