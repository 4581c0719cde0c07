// The block that downloads are inflated into, kept from one file to the next
// while stage 3 runs. A new block has its pages written by a thread of its
// own while the downloads run, so that the tick that inflates into it does
// not pay for the first writes. Main thread only (the page thread aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "codec/zlib_buffer.h"

namespace vellumtide {

class UnpackBlock {
 public:
  UnpackBlock() = default;
  UnpackBlock(const UnpackBlock&) = delete;
  UnpackBlock& operator=(const UnpackBlock&) = delete;
  ~UnpackBlock() { Join(); }

  // Readies the block for an output of size bytes (a list size); sizes out
  // of range are left to the unpacking's own checks.
  void Prepare(std::int32_t size);
  // The block, once its pages are written.
  InflateBlock& Ready();
  // Frees the block.
  void Release();

 private:
  // The smallest page size; on larger pages a few writes are spare.
  static constexpr std::size_t kPageBytes = 4096;

  void Join();

  InflateBlock block_;
  std::thread toucher_;
};

}  // namespace vellumtide
