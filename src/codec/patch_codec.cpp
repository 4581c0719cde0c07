/*
 * Makes and applies patches between two versions of a file. MakePatch turns the runs from
 * FindCopyRuns into instructions, gathers the bytes between them and compresses those with the
 * source as zstd's prefix. ApplyPatch checks the header and walks all instructions once, decodes
 * the frame into the tail of the output, then walks them again to put the bytes in place, and
 * compares the checksum last. Both keep a source position that stands at the end of the previous
 * copy, and both must be given the same source.
 */
#include "codec/patch_codec.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/copy_finder.h"
#include "codec/zlib_buffer.h"

namespace vellumtide {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr char kMagic[4] = {'V', 'T', 'P', '1'};
// zstd's smallest window (kWindowLogMin, outside its stable API).
constexpr int kWindowLogMin = 10;

// The window that holds the prefix and the bytes it makes.
int WindowLog(std::size_t source, std::size_t added) {
  // A source of 1000 bytes and 500 added ones span 1500; 1499 has 11 bits, so the window is 2048.
  // Taking one off first keeps an exact power of two from doubling, and the floor of 1 keeps that
  // subtraction from wrapping when both are empty.
  const std::size_t span = std::max<std::size_t>(source + added, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, kWindowLogMin, kPatchWindowLogMax);
}

// zstd returns sizes and errors in the same size_t, so a result must pass through here before it
// is used as a size.
void Check(std::size_t code) {
  if (ZSTD_isError(code)) {
    throw EPackError(std::string("patch: ") + ZSTD_getErrorName(code));
  }
}

std::uint32_t Crc(const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      crc32_z(0, static_cast<const Bytef*>(data), size));
}

// Low seven bits first, with the top bit set on each byte but the last: 300 becomes AC 02.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Puts the sign in the lowest bit so that short moves either way stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^
         static_cast<std::uint64_t>(v >> 63);
}

// A patch read from the front; every read fails cleanly past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      // The tenth byte has room for bit 63 alone. A larger value would lose bits or ask for an
      // eleventh byte.
      if (shift == 63 && byte > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  bool Take(void* out, std::size_t n) {
    if (rest_.size() < n) return false;
    std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

struct Instruction {
  std::uint64_t add = 0, copy = 0;
  std::int64_t skip = 0;
};

std::optional<Instruction> ReadInstruction(Reader& r) {
  const auto add = r.Varint();
  const auto copy = r.Varint();
  const auto skip = r.Varint();
  if (!add || !copy || !skip) return std::nullopt;
  // Undoes ZigZag: 3 gives 1 ^ -1, which is -2.
  return Instruction{*add, *copy,
                     static_cast<std::int64_t>(*skip >> 1) ^
                         -static_cast<std::int64_t>(*skip & 1)};
}

// Compresses the added bytes with source as their prefix.
std::string CompressAdded(std::string_view source, std::string_view added,
                          int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx == nullptr) throw EPackError("patch: out of memory");
  ZSTD_CCtx* c = cctx.get();
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level));
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                               WindowLog(source.size(), added.size())));
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
  // The prefix is referenced, not copied, and holds for the next frame only, so source must stay
  // alive until ZSTD_compress2 returns.
  Check(ZSTD_CCtx_refPrefix(c, source.data(), source.size()));
  std::string frame(ZSTD_compressBound(added.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(c, frame.data(), frame.size(), added.data(), added.size());
  Check(size);
  frame.resize(size);
  return frame;
}

}  // namespace

std::string MakePatch(std::string_view source, std::string_view target,
                      int level) {
  const std::vector<CopyRun> runs = FindCopyRuns(source, target);
  std::size_t copied = 0;
  for (const CopyRun& run : runs) copied += run.length;
  std::string added, instructions;
  // The runs do not overlap, so copied is at most the target's size and the difference cannot
  // wrap.
  added.reserve(target.size() - copied);
  std::size_t at = 0, sourceAt = 0;
  for (const CopyRun& run : runs) {
    added.append(target.substr(at, run.at - at));
    // A first run at 100, from 40, 64 long, gives add 100, copy 64, skip 40 and leaves sourceAt at
    // 104. If the next run comes from 24, its skip is -80.
    PutVarint(instructions, run.at - at);
    PutVarint(instructions, run.length);
    PutVarint(instructions, ZigZag(static_cast<std::int64_t>(run.from) -
                                   static_cast<std::int64_t>(sourceAt)));
    at = run.at + run.length;
    sourceAt = run.from + run.length;
  }
  // Bytes after the last run need one more instruction, which copies nothing. An empty target has
  // no instructions at all.
  const std::size_t count = runs.size() + (at < target.size() ? 1 : 0);
  if (at < target.size()) {
    added.append(target.substr(at));
    PutVarint(instructions, target.size() - at);
    PutVarint(instructions, 0);
    PutVarint(instructions, 0);
  }
  std::string patch(kMagic, sizeof kMagic);
  const std::uint32_t crc = Crc(target.data(), target.size());
  for (int i = 0; i < 4; ++i) patch += static_cast<char>(crc >> (8 * i));
  PutVarint(patch, target.size());
  PutVarint(patch, added.size());
  PutVarint(patch, count);
  patch += instructions;
  patch += CompressAdded(source, added, level);
  return patch;
}

std::string ApplyPatch(std::string_view source, std::string_view patch,
                       void* out, std::size_t outSize) {
  Reader r(patch);
  char magic[4];
  unsigned char crc[4];
  if (!r.Take(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
    return "not a patch";
  }
  const bool haveCrc = r.Take(crc, 4);
  const auto size = r.Varint();
  const auto addedSize = r.Varint();
  const auto count = r.Varint();
  if (!haveCrc || !size || !addedSize || !count) return "it is cut short";
  if (*size != outSize) {
    return "it makes " + std::to_string(*size) + " bytes, not " +
           std::to_string(outSize);
  }
  if (*addedSize > outSize) return "it adds more bytes than it makes";
  // Every instruction is checked before any byte is written.
  const Reader instructions = r;
  // After each step made is at most outSize and sourceAt at most the source's size. The tests
  // compare with the room that is left and not with a sum, so a huge varint cannot wrap past them.
  std::uint64_t made = 0, added = 0, sourceAt = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    const auto ins = ReadInstruction(r);
    if (!ins) return "its instructions are cut short";
    if (ins->add > outSize - made) return "it makes too many bytes";
    made += ins->add;
    added += ins->add;
    // Negating as unsigned gives the right distance even for the smallest 64-bit value, which has
    // no positive counterpart.
    const std::uint64_t back =
        ins->skip < 0 ? 0 - static_cast<std::uint64_t>(ins->skip) : 0;
    const std::uint64_t ahead =
        ins->skip < 0 ? 0 : static_cast<std::uint64_t>(ins->skip);
    if (back > sourceAt || ahead > source.size() - sourceAt) {
      return "it copies from outside the earlier file";
    }
    sourceAt = sourceAt - back + ahead;
    if (ins->copy > outSize - made || ins->copy > source.size() - sourceAt) {
      return ins->copy > outSize - made
                 ? "it makes too many bytes"
                 : "it copies from outside the earlier file";
    }
    made += ins->copy;
    sourceAt += ins->copy;
  }
  if (made != outSize) {
    return "its instructions make " + std::to_string(made) + " bytes, not " +
           std::to_string(outSize);
  }
  if (added != *addedSize) {
    return "its instructions add " + std::to_string(added) + " bytes, not " +
           std::to_string(*addedSize);
  }
  const std::string_view frame = r.Rest();
  // An error code is no possible frame length, so this one test refuses a broken frame as well as
  // bytes left over behind a good one.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) !=
      frame.size()) {
    return "its added bytes are not one zstd frame";
  }
  // zstd reports an unknown size or an error as values close to 2^64, which added, at most
  // outSize, cannot equal in practice.
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != added) {
    return "its added bytes are not the stated size";
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (dctx == nullptr) return "out of memory";
  ZSTD_DCtx* d = dctx.get();
  auto* const o = static_cast<unsigned char*>(out);
  // The added bytes go at the end of out; each is moved down to its place
  // before a copy can reach it, since the copies before it are no longer
  // than the room in front of it.
  std::size_t read = outSize - added;
  std::size_t code =
      ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kPatchWindowLogMax);
  if (!ZSTD_isError(code)) {
    code = ZSTD_DCtx_refPrefix(d, source.data(), source.size());
  }
  if (!ZSTD_isError(code)) {
    code = ZSTD_decompressDCtx(d, o + read, added, frame.data(), frame.size());
  }
  if (ZSTD_isError(code)) return ZSTD_getErrorName(code);
  if (code != added) return "its added bytes end short";
  Reader again = instructions;
  // The gap between read and write is always the number of bytes still to be copied. With outSize
  // 100 and added 30, read starts at 70; add 10 and copy 50 move it to 80 and write to 60, with 20
  // left to copy.
  std::size_t write = 0;
  sourceAt = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    // Reads the same bytes as the checking walk, so there is a value to take and its ranges hold.
    const Instruction ins = *ReadInstruction(again);
    // The two ranges overlap when the gap is shorter than the piece, which rules out memcpy here.
    if (ins.add > 0) std::memmove(o + write, o + read, ins.add);
    write += ins.add;
    read += ins.add;
    sourceAt = static_cast<std::uint64_t>(static_cast<std::int64_t>(sourceAt) +
                                          ins.skip);
    if (ins.copy > 0)
      std::memcpy(o + write, source.data() + sourceAt, ins.copy);
    write += ins.copy;
    sourceAt += ins.copy;
  }
  const std::uint32_t want = static_cast<std::uint32_t>(crc[0]) |
                             static_cast<std::uint32_t>(crc[1]) << 8 |
                             static_cast<std::uint32_t>(crc[2]) << 16 |
                             static_cast<std::uint32_t>(crc[3]) << 24;
  // Catches a wrong source too, since the copies then bring in other bytes. By now out has been
  // written, so its content counts only when the result is "".
  if (Crc(out, outSize) != want) return "its result fails its checksum";
  return "";
}

}  // namespace vellumtide
