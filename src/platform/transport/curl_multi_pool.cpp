/*
 * Lends multi handles out and takes them back under a mutex, making a new one only when none is
 * idle.
 */
#include "platform/transport/curl_multi_pool.h"

namespace vellumtide {

CURLM* CurlMultiPool::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  if (idle_.empty()) return curl_multi_init();
  CURLM* multi = idle_.back();  // the most recent holds the freshest sockets
  idle_.pop_back();
  return multi;
}

void CurlMultiPool::Give(CURLM* multi) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closed_) {
    idle_.push_back(multi);
    return;
  }
  // Cleanup may close connections, so it runs unlocked and does not hold up other threads.
  lock.unlock();
  curl_multi_cleanup(multi);
}

void CurlMultiPool::Close() {
  std::vector<CURLM*> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (CURLM* multi : idle) curl_multi_cleanup(multi);
}

}  // namespace vellumtide
