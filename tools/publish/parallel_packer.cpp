/*
 * Compresses many files with threads that share out single chunks rather than whole files. A
 * worker takes the next chunk under a lock, the first to reach a file reads it whole, and whoever
 * deflates its last chunk hashes the content and writes the packed file. Chunk results sit in
 * fixed slots, so the output is in content order whichever thread ends first. The first error
 * stops new chunks from being handed out and is raised once the threads have ended.
 */
#include "tools/publish/parallel_packer.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os/unique_fd.h"
#include "tools/publish/chunked_deflate.h"
#include "tools/publish/packed_file.h"
#include "tools/publish/publish_error.h"
#include "tools/publish/site_layout.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) { return strerror(err); }

// Buffers handed back for reuse. Fresh memory is slow on first touch (a page
// fault per 4 KiB), and a tree's files and pieces need the same sizes over
// and over; largest-first order lets later files reuse earlier buffers.
class BufferPool {
 public:
  static constexpr std::size_t kWorthKeeping = 64 * 1024;

  // An empty string, with a capacity of at least minCapacity when one is
  // free.
  std::string Take(std::size_t minCapacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Best fit: with 100 KB and 300 KB free, a request for 200 KB takes the 300 KB one, and a
    // request for 400 KB gets a new string with nothing reserved.
    const auto it = free_.lower_bound(minCapacity);
    if (it == free_.end()) return {};
    std::string buffer = std::move(it->second);
    free_.erase(it);
    return buffer;
  }
  void Give(std::string buffer) {
    if (buffer.capacity() < kWorthKeeping) return;
    buffer.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // The capacity is read as the key before emplace moves the string.
    free_.emplace(buffer.capacity(), std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::multimap<std::size_t, std::string> free_;
};

// One source while its pieces are being deflated.
struct Job {
  Job(const PackSource& s, FileListEntry& e, Sha256Digest* d)
      : source(s),
        entry(e),
        digest(d),
        chunks(DeflateChunkCount(static_cast<std::size_t>(s.size))),
        remaining(chunks.size()) {}

  const PackSource& source;
  FileListEntry& entry;
  Sha256Digest* digest;  // null: not wanted
  // The first thread on a file's chunks reads the content while others on that file wait. A load
  // that throws leaves the flag unset.
  std::once_flag loaded;
  std::string content;
  // Declared before remaining, which starts from this vector's size. Each slot is written by one
  // thread, so no lock guards it.
  std::vector<DeflatedChunk> chunks;
  std::atomic<std::size_t> remaining;
};

void LoadContent(Job& job, BufferPool& pool) {
  const PackSource& source = job.source;
  const auto size = static_cast<std::size_t>(source.size);
  // One byte more than listed tells a file that has grown.
  job.content = pool.Take(size + 1);
  job.content.resize(size + 1);
  if (source.path.empty()) return;
  UniqueFd fd = OpenWalkedFile(source.path, source.id);
  std::size_t done = 0;
  if (int err = ReadUpTo(fd.get(), job.content.data(), size + 1, &done)) {
    throw EPublishError("cannot read " + source.path.string() + ": " +
                        ErrnoText(err));
  }
  // Listed as 100 bytes, the buffer takes 101: a file now 150 long gives 101, one cut to 80 gives
  // 80, and both are refused.
  if (done != size) {
    throw EPublishError(source.path.string() +
                        " changed while it was being published");
  }
}

class Packer {
 public:
  Packer(const std::vector<PackSource>& sources,
         std::vector<FileListEntry>& entries,
         std::vector<Sha256Digest>* digests, fs::path outDir, int level)
      : outDir_(std::move(outDir)),
        level_(level),
        zlibHeader_(ZlibHeader(level)) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      entries[i].name = sources[i].name;
      // entry and digest refer to the source's own slot, so sorting the jobs leaves results in
      // source order; those vectors must not be resized while the packer lives. Jobs are held by
      // pointer since a once_flag and an atomic cannot be moved.
      jobs_.push_back(std::make_unique<Job>(
          sources[i], entries[i], digests ? &(*digests)[i] : nullptr));
    }
    // Largest first, so that no big file is left for the end.
    std::stable_sort(jobs_.begin(), jobs_.end(),
                     [](const auto& a, const auto& b) {
                       return a->source.size > b->source.size;
                     });
  }

  void Run(unsigned threads) {
    {
      std::vector<std::jthread> workers;
      for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([this] { Work(); });
    }
    // The workers were joined as the block ended, so error_ is read without the lock.
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool NextUnit(Job*& job, std::size_t& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || nextJob_ == jobs_.size()) return false;
    job = jobs_[nextJob_].get();
    chunk = nextChunk_++;
    // Moves on once the job's last chunk is handed out, not when it is done. The test follows the
    // increment, so a job needs at least one chunk.
    if (nextChunk_ == job->chunks.size()) {
      ++nextJob_;
      nextChunk_ = 0;
    }
    return true;
  }

  void Work() {
    Job* job = nullptr;
    std::size_t chunk = 0;
    while (NextUnit(job, chunk)) {
      try {
        std::call_once(job->loaded, [this, job] { LoadContent(*job, pool_); });
        const auto size = static_cast<std::size_t>(job->source.size);
        // Length of this input piece, used as the least capacity to ask for. With a chunk size of
        // C and a file of 2.5 C, chunk 2 gives 0.5 C; the inner min keeps the unsigned subtraction
        // from wrapping.
        const std::size_t pieceSize =
            std::min(kDeflateChunkSize,
                     size - std::min(size, chunk * kDeflateChunkSize));
        job->chunks[chunk] = DeflateChunk(
            reinterpret_cast<const std::uint8_t*>(job->content.data()), size,
            chunk, level_, pool_.Take(pieceSize));
        // One thread sees 1 here, and by then the job's chunks are all stored. A chunk that threw
        // is not counted down, so its file does not reach Finish.
        if (job->remaining.fetch_sub(1) == 1) Finish(*job);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first error is kept. Chunks already handed out still run to their end.
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
    }
  }

  // Runs on the thread that deflated the last piece of the job.
  void Finish(Job& job) {
    const auto size = static_cast<std::size_t>(job.source.size);
    // The content buffer holds one byte past size, so size is passed, not content.size().
    job.entry.hash = ListHash(job.content.data(), size);
    if (job.digest) *job.digest = Sha256(job.content.data(), size);
    job.entry.size = job.source.size;
    pool_.Give(std::move(job.content));

    std::uint32_t adler = 1;
    std::int64_t packedSize =
        static_cast<std::int64_t>(kPackedHeaderSize + zlibHeader_.size() + 4);
    for (const DeflatedChunk& chunk : job.chunks) {
      adler = CombineAdler(adler, chunk);
      packedSize += static_cast<std::int64_t>(chunk.bytes.size());
    }
    if (packedSize > std::numeric_limits<std::int32_t>::max()) {
      throw EPublishError(job.source.name + " packs to " +
                          std::to_string(packedSize) +
                          " bytes, more than the file list can state");
    }
    job.entry.packedSize = packedSize;

    const fs::path target = outDir_ / PackedFileRelativePath(job.source.name);
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + ".part");
    UniqueFd fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      throw EPublishError("cannot write " + temp.string() + ": " +
                          ErrnoText(errno));
    }
    int err = 0;
    // After a failed write later calls do nothing, so err keeps the first cause.
    auto put = [&](const std::string& bytes) {
      if (err == 0) err = WriteAll(fd.get(), bytes.data(), bytes.size());
    };
    put(PackedHeader(static_cast<std::uint32_t>(size)));
    put(zlibHeader_);
    for (const DeflatedChunk& chunk : job.chunks) put(chunk.bytes);
    put(ZlibTrailer(adler));
    for (DeflatedChunk& chunk : job.chunks) pool_.Give(std::move(chunk.bytes));
    job.chunks.clear();
    job.chunks.shrink_to_fit();
    // Closed before the rename, so that an error seen only at close keeps the file from getting
    // its final name.
    if (err == 0) err = fd.Close();
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
      throw EPublishError("cannot write " + target.string() + ": " +
                          ErrnoText(err));
    }
  }

  const fs::path outDir_;
  const int level_;
  const std::string zlibHeader_;
  BufferPool pool_;
  std::vector<std::unique_ptr<Job>> jobs_;  // in the order they are worked on
  std::mutex mutex_;
  std::size_t nextJob_ = 0;
  std::size_t nextChunk_ = 0;
  bool failed_ = false;
  std::exception_ptr error_;
};

}  // namespace

std::vector<FileListEntry> PackSources(
    const std::vector<PackSource>& sources, const fs::path& outDir, int level,
    unsigned threads, std::vector<Sha256Digest>* contentDigests) {
  if (level < 0 || level > 9)
    throw EPublishError("compression level out of range");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<FileListEntry> entries(sources.size());
  if (contentDigests) contentDigests->assign(sources.size(), Sha256Digest{});
  Packer packer(sources, entries, contentDigests, outDir, level);
  packer.Run(threads);
  return entries;
}

}  // namespace vellumtide::publish
