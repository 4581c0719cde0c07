/*
 * Checks a published version from its files on disk. The signature is verified over the list's
 * bytes first, then the list is matched by position with the signed names, and each packed file is
 * read, unpacked and compared with both the list and the signed content. The first mismatch throws
 * EPublishError, so a result comes back only when every entry has passed.
 */
#include "tools/publish/verify_version.h"

#include <algorithm>
#include <string>

#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "tools/publish/file_list.h"
#include "tools/publish/packed_file.h"
#include "tools/publish/publish_error.h"
#include "tools/publish/site_file.h"
#include "tools/publish/site_layout.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace fs = std::filesystem;

namespace vellumtide::publish {

namespace {

// The file's bytes, read-only; "" when it is missing, so that a missing
// signature file reads as such.
std::string ReadIfPresent(const fs::path& file, std::size_t maxSize) {
  return ReadSiteFile(file, maxSize).value_or(std::string());
}

std::string Unpack(const std::string& packed, const std::string& name) {
  if (packed.size() < kPackedHeaderSize) {
    throw EPublishError(name + ": the packed file is shorter than its header");
  }
  std::int64_t length = 0;
  // The length is stored lowest byte first, so the loop starts at the highest: the hex bytes 10 02
  // 00 00 give 0x210, or 528. In 64 bits a top byte of 0x80 or more stays positive and meets the
  // limit below.
  for (int i = 3; i >= 0; --i)
    length = length << 8 | static_cast<unsigned char>(packed[i]);
  if (length >= kUnpackedLimit) {
    throw EPublishError(name + ": the header states " + std::to_string(length) +
                        " bytes, too many");
  }
  ZBuffer out;
  std::int32_t outBytes = 0;
  // An unpacking failure is rethrown as EPublishError with the file's name added.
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

}  // namespace

VerifiedVersion VerifyPublishedVersion(const fs::path& site,
                                       std::int32_t version,
                                       const Ed25519PublicKey& key,
                                       std::int64_t now) {
  const fs::path folder = VersionFolder(site, version);
  std::error_code ec;
  // With an error code, a folder that cannot be examined counts as not published instead of
  // raising a filesystem error.
  if (!fs::is_directory(folder, ec)) {
    throw EPublishError("version " + std::to_string(version) +
                        " is not published in " + site.string());
  }
  const std::string list = ReadIfPresent(folder / kFileListName, kMaxListBytes);
  const std::string signature =
      ReadIfPresent(folder / kSignatureFileName, kMaxSignatureFileSize);
  // The same list string is verified here and parsed below; reading the file again could parse
  // bytes the signature was not checked against.
  const SignedListCheck check =
      VerifySignedList(signature, key, list, version, now);
  if (!check.ok()) throw EPublishError(check.reason);
  // Only now, with the signature good, is anything in it worth reading.
  const SignatureFile signedFile = *ParseSignatureFile(signature).file;

  const std::vector<FileListEntry> entries = ReadFileList(list);
  // Equal counts keep files[i] within range in the loop below.
  if (entries.size() != signedFile.list.files.size()) {
    throw EPublishError("the list has " + std::to_string(entries.size()) +
                        " entries, the signature " +
                        std::to_string(signedFile.list.files.size()));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileListEntry& e = entries[i];
    // The same names in another order are refused as well.
    if (e.name != signedFile.list.files[i].name) {
      throw EPublishError("list entry " + std::to_string(i + 1) + " is " +
                          e.name + ", the signature names " +
                          signedFile.list.files[i].name);
    }
    const fs::path packedPath = folder / PackedFileRelativePath(e.name);
    // Never more than the list states: a larger file is a fault anyway.
    const std::string packed = ReadIfPresent(
        packedPath,
        static_cast<std::size_t>(std::max<std::int64_t>(e.packedSize, 0)));
    // A missing file counts as 0 bytes here, and a negative packedSize can equal no size.
    if (static_cast<std::int64_t>(packed.size()) != e.packedSize) {
      throw EPublishError(
          e.name + ": the packed file has " + std::to_string(packed.size()) +
          " bytes, the list states " + std::to_string(e.packedSize));
    }
    const std::string content = Unpack(packed, e.name);
    // The list's size and hash describe the unpacked content, unlike packedSize; the cheaper size
    // test comes first.
    if (static_cast<std::int64_t>(content.size()) != e.size ||
        ListHash(content.data(), content.size()) != e.hash) {
      throw EPublishError(e.name +
                          ": unpacks to other content than the "
                          "list states");
    }
    // An empty text means the content agrees with what the signature check returned for this name.
    const std::string why = SignedContentRefusal(
        check.files, e.name, content.data(), content.size());
    if (!why.empty()) throw EPublishError(why);
  }
  return {entries.size(), signedFile.list.expires};
}

}  // namespace vellumtide::publish
