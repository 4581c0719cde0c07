#include "engine/unpack_block.h"

#include <exception>

#include "format/update_format.h"

namespace vellumtide {

void UnpackBlock::Prepare(std::int32_t size) {
  if (size < 0 || size >= kUnpackedLimit) return;
  const std::size_t bytes = static_cast<std::size_t>(size) + 1;
  if (block_.capacity >= bytes) return;
  Join();
  try {
    GrowInflateBlock(block_, bytes);
    toucher_ = std::thread([data = block_.data.get(), bytes] {
      volatile std::uint8_t* pages = data;
      for (std::size_t at = 0; at < bytes; at += kPageBytes) pages[at] = 0;
    });
  } catch (const std::exception&) {
    // Only speed is lost: unpacking grows the block itself, and fails there
    // if memory really is short.
  }
}

InflateBlock& UnpackBlock::Ready() {
  Join();
  return block_;
}

void UnpackBlock::Release() {
  Join();
  block_ = InflateBlock();
}

void UnpackBlock::Join() {
  if (toucher_.joinable()) toucher_.join();
}

}  // namespace vellumtide
