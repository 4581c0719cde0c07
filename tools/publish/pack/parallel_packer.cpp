#include "tools/publish/pack/parallel_packer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/md5_digest.h"
#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"
#include "tools/publish/site/zlib_compressor.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) { return strerror(err); }

// Buffers handed back for reuse. Fresh memory is slow on first touch (a page
// fault per 4 KiB), and a tree's contents and streams need the same sizes
// over and over; largest-first order lets later files reuse earlier buffers.
class BufferPool {
 public:
  static constexpr std::size_t kWorthKeeping = 64 * 1024;

  // An empty string, with a capacity of at least minCapacity when one is
  // free.
  std::string Take(std::size_t minCapacity) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    free_.emplace(buffer.capacity(), std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::multimap<std::size_t, std::string> free_;
};

// One source and the list entry it fills.
struct Job {
  const PackSource* source;
  FileListEntry* entry;
  Sha256Digest* digest;  // null: not wanted
};

// The source's content, read into a buffer from pool.
std::string LoadContent(const PackSource& source, BufferPool& pool) {
  const auto size = static_cast<std::size_t>(source.size);
  // One byte more than listed tells a file that has grown.
  std::string content = pool.Take(size + 1);
  content.resize(size + 1);
  if (!source.path.empty()) {
    UniqueFd fd = OpenWalkedFile(source.path, source.id);
    std::size_t done = 0;
    if (int err = ReadUpTo(fd.get(), content.data(), size + 1, &done)) {
      throw EPublishError("cannot read " + source.path.string() + ": " +
                          ErrnoText(err));
    }
    if (done != size) {
      throw EPublishError(source.path.string() +
                          " changed while it was being published");
    }
  }
  content.resize(size);
  return content;
}

// What is read of a source that may be unchanged: its list hash, its
// Adler-32 and, when wanted, its SHA-256, from one pass over pieces that
// stay in the cache (a whole-file buffer would cost a trip through memory
// per digest).
struct ContentDigests {
  std::string listHash;
  std::uint32_t adler = 1;
  Sha256Digest sha256{};
};

ContentDigests DigestContent(const PackSource& source, bool sha256) {
  static constexpr std::size_t kPiece = 256 * 1024;
  ContentDigests d;
  Md5Stream md5;
  std::optional<Sha256Stream> sha;
  if (sha256) sha.emplace();
  UniqueFd fd = OpenWalkedFile(source.path, source.id);
  std::string piece(kPiece, '\0');
  std::int64_t total = 0;
  for (;;) {
    std::size_t done = 0;
    if (int err = ReadUpTo(fd.get(), piece.data(), kPiece, &done)) {
      throw EPublishError("cannot read " + source.path.string() + ": " +
                          ErrnoText(err));
    }
    total += static_cast<std::int64_t>(done);
    if (total > source.size) break;
    md5.Add(piece.data(), done);
    d.adler = libdeflate_adler32(d.adler, piece.data(), done);
    if (sha) sha->Add(piece.data(), done);
    if (done < kPiece) break;
  }
  if (total != source.size) {
    throw EPublishError(source.path.string() +
                        " changed while it was being published");
  }
  d.listHash = md5.FinishHex().substr(0, kListHashLength);
  if (sha) d.sha256 = sha->Finish();
  return d;
}

class Packer {
 public:
  Packer(const std::vector<PackSource>& sources,
         std::vector<FileListEntry>& entries,
         std::vector<Sha256Digest>* digests, fs::path outDir, int level,
         PackProgress* progress)
      : outDir_(std::move(outDir)), level_(level), progress_(progress) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      entries[i].name = sources[i].name;
      jobs_.push_back(
          {&sources[i], &entries[i], digests ? &(*digests)[i] : nullptr});
    }
    // Largest first, so that no big file is left for the end.
    std::stable_sort(jobs_.begin(), jobs_.end(),
                     [](const Job& a, const Job& b) {
                       return a.source->size > b.source->size;
                     });
  }

  void Run(unsigned threads) {
    {
      std::vector<std::jthread> workers;
      for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([this] { Work(); });
    }
    if (error_) std::rethrow_exception(error_);
  }
  std::int64_t reused() const { return reused_; }

 private:
  void Work() {
    try {
      // libdeflate's compressors are not shared between threads.
      ZlibCompressor compressor(level_);
      for (std::size_t i = next_++; i < jobs_.size() && !failed_; i = next_++) {
        Pack(jobs_[i], compressor);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }

  void Pack(const Job& job, ZlibCompressor& compressor) {
    const PackSource& source = *job.source;
    const fs::path target = outDir_ / PackedFileRelativePath(source.name);
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + ".part");
    job.entry->size = source.size;
    if (source.earlier && source.earlier->entry.size == source.size) {
      const ContentDigests d = DigestContent(source, job.digest != nullptr);
      if (TakeEarlierPacked(*source.earlier, source.size, d.listHash, d.adler,
                            temp)) {
        job.entry->hash = d.listHash;
        if (job.digest) *job.digest = d.sha256;
        job.entry->packedSize = source.earlier->entry.packedSize;
        ++reused_;
        MoveIntoPlace(temp, target, source.size, 0);
        return;
      }
    }
    std::string content = LoadContent(source, pool_);
    const std::size_t size = content.size();
    job.entry->hash = ListHash(content.data(), size);
    if (job.digest) *job.digest = Sha256(content.data(), size);
    std::string stream = compressor.Compress(
        reinterpret_cast<const std::uint8_t*>(content.data()), size,
        pool_.Take(compressor.Bound(size)));
    pool_.Give(std::move(content));

    const auto packedSize =
        static_cast<std::int64_t>(kPackedHeaderSize + stream.size());
    if (packedSize > std::numeric_limits<std::int32_t>::max()) {
      throw EPublishError(source.name + " packs to " +
                          std::to_string(packedSize) +
                          " bytes, more than the file list can state");
    }
    job.entry->packedSize = packedSize;

    UniqueFd fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      throw EPublishError("cannot write " + temp.string() + ": " +
                          ErrnoText(errno));
    }
    const std::string header = PackedHeader(static_cast<std::uint32_t>(size));
    int err = WriteAll(fd.get(), header.data(), header.size());
    if (err == 0) err = WriteAll(fd.get(), stream.data(), stream.size());
    pool_.Give(std::move(stream));
    if (err == 0) err = fd.Close();
    MoveIntoPlace(temp, target, source.size, err);
  }

  // Renames temp over target unless err (an errno) says writing it failed.
  void MoveIntoPlace(const fs::path& temp, const fs::path& target,
                     std::int64_t sourceSize, int err) {
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
      throw EPublishError("cannot write " + target.string() + ": " +
                          ErrnoText(err));
    }
    if (progress_) progress_->AddFile(sourceSize);
  }

  const fs::path outDir_;
  const int level_;
  PackProgress* const progress_;
  BufferPool pool_;
  std::vector<Job> jobs_;  // in the order they are worked on
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> reused_{0};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

std::vector<FileListEntry> PackSources(
    const std::vector<PackSource>& sources, const fs::path& outDir, int level,
    unsigned threads, std::vector<Sha256Digest>* contentDigests,
    PackProgress* progress, std::int64_t* reusedFiles) {
  if (level < 0 || level > 9)
    throw EPublishError("compression level out of range");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<FileListEntry> entries(sources.size());
  if (contentDigests) contentDigests->assign(sources.size(), Sha256Digest{});
  Packer packer(sources, entries, contentDigests, outDir, level, progress);
  packer.Run(threads);
  if (reusedFiles) *reusedFiles = packer.reused();
  return entries;
}

}  // namespace vellumtide::publish
