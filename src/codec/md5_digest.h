// MD5 (RFC 1321) of a memory block, or of bytes that come in pieces, as 32
// upper-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumtide {

// count >= 0 (a negative count digests nothing). Any thread; no shared state;
// never raises.
std::string MD5Hex(const void* data, std::int32_t count);

// The same digest of bytes that come in pieces (a file streamed through a
// buffer). One thread at a time; never raises.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();  // wipes what it held
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Add(const void* data, std::size_t size);
  // MD5Hex of everything added; nothing may be added after it.
  std::string FinishHex();

  // The running digest (RFC 1321's state, the byte count and the block
  // being filled).
  struct State {
    std::uint32_t a, b, c, d;
    std::uint64_t bytes;
    std::uint8_t block[64];
    std::size_t blockUsed;
  };

 private:
  State state_;
};

}  // namespace vellumtide
