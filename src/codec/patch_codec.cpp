#include "codec/patch_codec.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "codec/zlib_buffer.h"

namespace vellumtide {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd's smallest window (kWindowLogMin, outside its stable API).
constexpr int kWindowLogMin = 10;

// The window that holds the prefix and the content it makes.
int WindowLog(std::size_t source, std::size_t target) {
  const std::size_t span = std::max<std::size_t>(source + target, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, kWindowLogMin, kPatchWindowLogMax);
}

void Check(std::size_t code) {
  if (ZSTD_isError(code)) {
    throw EPackError(std::string("patch: ") + ZSTD_getErrorName(code));
  }
}

}  // namespace

std::string MakePatch(std::string_view source, std::string_view target,
                      int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx == nullptr) throw EPackError("patch: out of memory");
  ZSTD_CCtx* c = cctx.get();
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level));
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                               WindowLog(source.size(), target.size())));
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1));
  Check(ZSTD_CCtx_refPrefix(c, source.data(), source.size()));
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  const std::size_t size = ZSTD_compress2(c, patch.data(), patch.size(),
                                          target.data(), target.size());
  Check(size);
  patch.resize(size);
  return patch;
}

std::string ApplyPatch(std::string_view source, std::string_view patch,
                       void* out, std::size_t outSize) {
  const unsigned long long stated =
      ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) return "not a patch";
  if (stated != outSize) {
    return "it makes " +
           (stated == ZSTD_CONTENTSIZE_UNKNOWN ? std::string("an unstated")
                                               : std::to_string(stated)) +
           " bytes, not " + std::to_string(outSize);
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (dctx == nullptr) return "out of memory";
  ZSTD_DCtx* d = dctx.get();
  std::size_t code =
      ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kPatchWindowLogMax);
  if (!ZSTD_isError(code)) {
    code = ZSTD_DCtx_refPrefix(d, source.data(), source.size());
  }
  if (!ZSTD_isError(code)) {
    code = ZSTD_decompressDCtx(d, out, outSize, patch.data(), patch.size());
  }
  if (ZSTD_isError(code)) return ZSTD_getErrorName(code);
  if (code != outSize) return "it ends short";
  return "";
}

}  // namespace vellumtide
