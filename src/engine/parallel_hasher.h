// The first check's hashing of the line-rate build setting: local files are
// hashed on every core by threads of their own while the window's ticks stay
// short, and the check takes each file's list hash once it is ready.
// Add, Pending and Take: main thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellumtide {

class ParallelHasher {
 public:
  // threads: how many hash at once (at least one).
  explicit ParallelHasher(unsigned threads);
  // Stops the threads; files not yet hashed are left.
  ~ParallelHasher();
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // Queues path, which should be length bytes long, for entry index.
  void Add(std::int32_t index, const std::string& path, std::int64_t length);
  // True while entry index waits to be hashed.
  bool Pending(std::int32_t index);
  // The list hash of path's bytes when it was hashed at length ("" when it
  // could not be read, with why in error); false when it was not hashed
  // at that length. Each result is taken once.
  bool Take(const std::string& path, std::int64_t length, std::string& digest,
            std::string& error);

 private:
  struct Job {
    std::int32_t index;
    std::string path;
    std::int64_t length;
  };
  struct Result {
    std::int64_t length;
    std::string digest;
    std::string error;
  };

  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<Job> jobs_;
  std::set<std::int32_t> pending_;
  std::map<std::string, Result> results_;
  std::vector<std::thread> threads_;
};

}  // namespace vellumtide
