#include "codec/zlib_buffer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace vellumtide {

namespace {

const char* ZlibErrorText(int code) {
  switch (code) {
    case Z_ERRNO:
      return "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    default:
      return "stream error";
  }
}

[[noreturn]] void RaiseZlibError(int code) {
  throw EUnpackError(ZlibErrorText(code));
}

int CheckZlib(int code) {
  if (code < 0) RaiseZlibError(code);
  return code;
}

// Owns an initialised inflate stream; ends it on every path out.
class InflateStream {
 public:
  InflateStream() { CheckZlib(inflateInit(&strm_)); }
  ~InflateStream() {
    if (!ended_) inflateEnd(&strm_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream* operator->() { return &strm_; }
  int Inflate() { return CheckZlib(inflate(&strm_, Z_NO_FLUSH)); }
  // Z_BUF_ERROR included: no progress was possible.
  int InflateUnchecked() { return inflate(&strm_, Z_NO_FLUSH); }
  void End() {
    ended_ = true;
    CheckZlib(inflateEnd(&strm_));
  }

 private:
  z_stream strm_{};  // zalloc/zfree null: zlib uses malloc and free
  bool ended_ = false;
};

// malloc and realloc of 0 bytes may give null, which inflate would take as a
// bad output pointer; the buffer always holds at least one byte.
std::uint8_t* Allocate(std::uint8_t* old, std::int64_t size) {
  const std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 1;
  void* p = old ? std::realloc(old, bytes) : std::malloc(bytes);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

std::int64_t DecompressGrowthStep(std::int32_t inBytes) {
  return (std::int64_t{inBytes} + 255) & ~std::int64_t{255};
}

void DecompressBuffer(const void* inBuf, std::int32_t inBytes, ZBuffer& outBuf,
                      std::int32_t& outBytes, std::int32_t outEstimate) {
  outBuf.reset();
  outBytes = 0;
  if (inBytes < 0) RaiseZlibError(Z_STREAM_ERROR);

  // The output size is a 32-bit count; a stream that needs more fails.
  constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();
  const std::int64_t step = DecompressGrowthStep(inBytes);
  std::int64_t size = std::min(outEstimate > 0 ? outEstimate : step, kMaxSize);
  ZBuffer buf(Allocate(nullptr, size));
  if (!buf) throw std::bad_alloc();

  InflateStream strm;
  strm->next_in = static_cast<Bytef*>(const_cast<void*>(inBuf));
  strm->avail_in = static_cast<uInt>(inBytes);
  strm->next_out = buf.get();
  strm->avail_out = static_cast<uInt>(size);

  for (;;) {
    const int result = strm.Inflate();
    if (result == Z_STREAM_END) break;
    // We have no dictionary to give, and zlib answers every further call
    // with the same request: more room would only loop.
    if (result == Z_NEED_DICT) RaiseZlibError(Z_STREAM_ERROR);

    if (size >= kMaxSize) RaiseZlibError(Z_MEM_ERROR);
    size = std::min(size + step, kMaxSize);
    std::uint8_t* grown = Allocate(buf.get(), size);
    if (!grown) throw std::bad_alloc();
    buf.release();
    buf.reset(grown);
    const std::int64_t written = static_cast<std::int64_t>(strm->total_out);
    strm->next_out = buf.get() + written;
    strm->avail_out = static_cast<uInt>(std::min(step, size - written));
  }
  const std::int64_t total = static_cast<std::int64_t>(strm->total_out);
  strm.End();

  // A failed shrink leaves the larger block, which is still valid.
  if (total != size) {
    if (std::uint8_t* shrunk = Allocate(buf.get(), total)) {
      buf.release();
      buf.reset(shrunk);
    }
  }
  outBuf = std::move(buf);
  outBytes = static_cast<std::int32_t>(total);
}

void GrowInflateBlock(InflateBlock& block, std::size_t bytes) {
  if (block.capacity >= bytes) return;
  // Freed first: the old contents are not needed, and holding both would
  // raise the peak by the old block's size.
  block.data.reset();
  block.capacity = 0;
  block.data.reset(Allocate(nullptr, static_cast<std::int64_t>(bytes)));
  if (!block.data) throw std::bad_alloc();
  block.capacity = bytes;
}

bool DecompressIntoAtMost(const void* inBuf, std::int32_t inBytes,
                          InflateBlock& block, std::int32_t& outBytes,
                          std::int32_t maxBytes) {
  outBytes = 0;
  if (inBytes < 0) RaiseZlibError(Z_STREAM_ERROR);

  // One byte of room past the limit: filling it is how a stream that goes
  // on is told from one that ends exactly there.
  const std::int64_t room = std::int64_t{std::max(maxBytes, 0)} + 1;
  GrowInflateBlock(block, static_cast<std::size_t>(room));

  InflateStream strm;
  strm->next_in = static_cast<Bytef*>(const_cast<void*>(inBuf));
  strm->avail_in = static_cast<uInt>(inBytes);
  strm->next_out = block.data.get();
  strm->avail_out = static_cast<uInt>(room);
  for (;;) {
    const int result = strm.Inflate();
    if (result == Z_STREAM_END) break;
    if (result == Z_NEED_DICT) RaiseZlibError(Z_STREAM_ERROR);
    if (strm->avail_out == 0) return false;
    // Room is left, so the input ran out: the next call reports a buffer
    // error, as for an unbounded stream cut short.
  }
  const std::int64_t total = static_cast<std::int64_t>(strm->total_out);
  strm.End();
  if (total >= room) return false;  // ended in the byte past the limit
  outBytes = static_cast<std::int32_t>(total);
  return true;
}

struct InflateChunks::State {
  InflateStream strm;
};

InflateChunks::InflateChunks()
    : state_(std::make_unique<State>()),
      chunk_(static_cast<std::uint8_t*>(std::malloc(kChunk))) {
  if (!chunk_) throw std::bad_alloc();
}

InflateChunks::~InflateChunks() = default;

bool InflateChunks::Step() {
  InflateStream& strm = state_->strm;
  produced_ = 0;
  // Headers and block boundaries can take input without giving output; a
  // full chunk may leave output inside zlib with no input left.
  while (!ended_ && (left_ > 0 || pending_) && produced_ == 0) {
    const auto take = static_cast<uInt>(
        std::min<std::size_t>(left_, std::numeric_limits<uInt>::max()));
    strm->next_in = const_cast<Bytef*>(next_);
    strm->avail_in = take;
    strm->next_out = chunk_.get();
    strm->avail_out = static_cast<uInt>(kChunk);
    const int result = strm.InflateUnchecked();
    if (result == Z_BUF_ERROR && take == 0) {
      pending_ = false;
      break;
    }
    CheckZlib(result);
    if (result == Z_NEED_DICT) RaiseZlibError(Z_STREAM_ERROR);
    next_ += take - strm->avail_in;
    left_ -= take - strm->avail_in;
    produced_ = kChunk - strm->avail_out;
    pending_ = strm->avail_out == 0;
    if (result == Z_STREAM_END) ended_ = true;
  }
  return produced_ > 0;
}

}  // namespace vellumtide
