/*
 * Reads a packed file back into its content and refuses it at the first disagreement. The bytes
 * are measured against the list's packed size, the length in the header is compared with what the
 * stream gives, and the result is held against the list's size and hash. An EPackError from the
 * codec is turned into an EPublishError, so that callers see a bad stream as the same kind of
 * failure as a bad size.
 */
#include "tools/publish/site/packed_content.h"

#include <algorithm>
#include <cstdint>

#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide::publish {

std::string UnpackPacked(const std::string& packed, const std::string& name) {
  if (packed.size() < kPackedHeaderSize) {
    throw EPublishError(name + ": the packed file is shorter than its header");
  }
  std::int64_t length = 0;
  // The length is little-endian, so the loop starts at the highest byte: 00 01 00 00 gives 256.
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i)
    length = length << 8 | static_cast<unsigned char>(packed[i]);
  // Tested before the length is narrowed to a signed 32-bit number and handed to the codec.
  if (length >= kUnpackedLimit) {
    throw EPublishError(name + ": the header states " + std::to_string(length) +
                        " bytes, too many");
  }
  ZBuffer out;
  std::int32_t outBytes = 0;
  try {
    DecompressBuffer(
        packed.data() + kPackedHeaderSize,
        static_cast<std::int32_t>(packed.size() - kPackedHeaderSize), out,
        outBytes, static_cast<std::int32_t>(length));
  } catch (const EPackError& e) {
    throw EPublishError(name + ": cannot unpack: " + e.what());
  }
  if (outBytes != length) {
    throw EPublishError(name + ": unpacks to " + std::to_string(outBytes) +
                        " bytes, its header states " + std::to_string(length));
  }
  return std::string(reinterpret_cast<const char*>(out.get()),
                     static_cast<std::size_t>(outBytes));
}

std::string ReadListedContent(const std::filesystem::path& folder,
                              const FileListEntry& entry) {
  // Never more than the list states: a larger file is a fault anyway.
  const std::string packed =
      ReadSiteFile(
          folder / PackedFileRelativePath(entry.name),
          static_cast<std::size_t>(std::max<std::int64_t>(entry.packedSize, 0)))
          .value_or(std::string());
  // A missing file reads as "" and is reported as 0 bytes; if the list states 0 as well,
  // UnpackPacked refuses it for lacking a header.
  if (static_cast<std::int64_t>(packed.size()) != entry.packedSize) {
    throw EPublishError(
        entry.name + ": the packed file has " + std::to_string(packed.size()) +
        " bytes, the list states " + std::to_string(entry.packedSize));
  }
  std::string content = UnpackPacked(packed, entry.name);
  if (static_cast<std::int64_t>(content.size()) != entry.size ||
      ListHash(content.data(), content.size()) != entry.hash) {
    throw EPublishError(entry.name +
                        ": unpacks to other content than the list states");
  }
  return content;
}

}  // namespace vellumtide::publish
