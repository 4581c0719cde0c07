#include "engine/staged_check.h"

#include <string>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "lib/log.h"

namespace vellumtide {

namespace {

// The line the log keeps of a refused download; the error's message, which
// the stage guard logs after "Fatal error: ", says the same in short.
[[noreturn]] void Refuse(const TFileRec& rec, const std::string& what) {
  ForceLogMessage("ERROR: Unpacked " + what + " for " + rec.name);
  throw EUnpackError("unpacked file does not match the list");
}

}  // namespace

void CheckHeaderAgainstList(const TFileRec& rec, std::int32_t headerLength) {
  if (headerLength != rec.size) {
    Refuse(rec, "size mismatch: " + std::to_string(headerLength) + " <> " +
                    std::to_string(rec.size));
  }
}

void CheckUnpackedAgainstList(const TFileRec& rec, bool within,
                              const std::uint8_t* data, std::int32_t bytes) {
  // The digest only once the size holds, as a streamed file is checked.
  CheckStreamedAgainstList(
      rec, within, bytes,
      within && bytes == rec.size ? MD5Hex(data, bytes) : std::string());
}

void CheckStreamedAgainstList(const TFileRec& rec, bool within,
                              std::int64_t bytes, const std::string& md5Hex) {
  if (!within) {
    Refuse(rec, "data passes the listed size of " + std::to_string(rec.size));
  }
  if (bytes != rec.size) {
    Refuse(rec, "size mismatch: " + std::to_string(bytes) + " <> " +
                    std::to_string(rec.size));
  }
  const std::string digest = md5Hex.substr(0, kListHashLength);
  if (digest != rec.hash) {
    Refuse(rec, "hash mismatch: " + digest + " <> " + rec.hash);
  }
}

}  // namespace vellumtide
