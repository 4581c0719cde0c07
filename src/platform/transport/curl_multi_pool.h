// Multi handles, each with its cache of kept-alive connections, lent to one
// transfer at a time: libcurl does not support sharing a connection cache
// between concurrent threads. Closing the pool closes the idle ones at once
// and those still lent out when they come back. Every call may come from any
// thread.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace vellumtide {

class CurlMultiPool {
 public:
  CurlMultiPool() = default;
  ~CurlMultiPool() { Close(); }
  CurlMultiPool(const CurlMultiPool&) = delete;
  CurlMultiPool& operator=(const CurlMultiPool&) = delete;

  // A multi handle for the caller alone, to be given back with Give;
  // nullptr once the pool is closed or when libcurl cannot make one.
  CURLM* Take();
  // Takes back a handle from Take (closes it if the pool is closed).
  void Give(CURLM* multi);
  void Close();

 private:
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
  bool closed_ = false;
};

}  // namespace vellumtide
