// "filelist.sig", the signature file published beside a version's file list.
// It binds, under the studio's Ed25519 key, the version number, the SHA-256
// of the list's exact bytes, the SHA-256 of every listed file's unpacked
// content and an optional expiry.
//
// The format: ASCII text, every line ending in LF (no CR), in this order:
//
//   vellumtide-signature 1      (a file list's; a patch list's:
//                               "vellumtide-patch-signature 1")
//   key <public key: 64 lower-case hex digits>
//   version <N: 1 to 2147483647, decimal, no sign, no leading zero>
//   expires <YYYY-MM-DDTHH:MM:SSZ, UTC>          (optional)
//   list <SHA-256 of the list's bytes: 64 lower-case hex digits>
//   file <SHA-256 of the unpacked content> <name>  (1 to 5000 lines)
//   signature <Ed25519 signature: 128 lower-case hex digits>
//
// Fields are separated by one blank. The file lines follow the list's order
// and name each entry as the list does after prefix expansion ("\" between
// folders); a name appears once. In a name, every byte from "!" to "~"
// except "%" stands for itself and every other byte is "%" and two
// upper-case hex digits, so a name holds no blank and any byte round-trips;
// 1 to 1024 bytes unescaped. The signature is the Ed25519 signature of the
// 32-byte SHA-256 of every byte of the file before the "signature" line. The
// file is at most 8 MiB and ends right after the signature line's LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/update_format.h"
#include "trust/ed25519.h"
#include "trust/sha256.h"

namespace vellumtide {

inline constexpr char kSignatureMagic[] = "vellumtide-signature 1";
inline constexpr char kPatchSignatureMagic[] = "vellumtide-patch-signature 1";
inline constexpr std::size_t kMaxSignatureFileSize = 8 * 1024 * 1024;
// The file list's own limit on entries.
inline constexpr std::size_t kMaxSignedFiles = kMaxListEntries;
inline constexpr std::size_t kMaxSignedNameSize = 1024;

struct SignedFile {
  std::string name;  // as the list names it, "\" between folders
  Sha256Digest sha256{};
  bool operator==(const SignedFile&) const = default;
};

// Which list a signature file is for, told by its first line: a signature
// of one kind never passes for the other.
enum class SignatureKind { kFileList, kPatchList };

// What a signature file states.
struct SignedList {
  std::int32_t version = 0;
  std::optional<std::int64_t> expires;  // seconds since 1970, UTC
  Sha256Digest listSha256{};
  std::vector<SignedFile> files;
  bool operator==(const SignedList&) const = default;
};

// A parsed file: its statements, the key it names, the signature and how
// many leading bytes of the text the signature covers.
struct SignatureFile {
  SignatureKind kind = SignatureKind::kFileList;
  Ed25519PublicKey key{};
  SignedList list;
  Ed25519Signature signature{};
  std::size_t signedSize = 0;
};

// Either the file or, when the text is out of shape in any way, why (one
// line naming the line number). Pure; never raises, never crashes, whatever
// the bytes.
struct SignatureFileParse {
  std::optional<SignatureFile> file;
  std::string error;
};
SignatureFileParse ParseSignatureFile(std::string_view text);

// True when file's signature, made by key, covers the first
// file.signedSize bytes of text, the text file was parsed from.
bool SignatureHolds(const SignatureFile& file, std::string_view text,
                    const Ed25519PublicKey& key);

// The whole signature file of that kind for list, signed with key. Raises
// ETrustError
// when list cannot be written in the format above (no files or too many,
// an empty, too long or repeated name, a version or expiry out of range),
// so that what is written always parses.
std::string WriteSignatureFile(const SignedList& list,
                               const Ed25519KeyPair& key,
                               SignatureKind kind = SignatureKind::kFileList);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 UTC (years 1970 to 9999).
std::string FormatUtcTime(std::int64_t seconds);

}  // namespace vellumtide
