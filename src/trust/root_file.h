// "root/N", a root of trust: which offline root keys may vouch for the next
// root (a threshold of them), which release keys may sign versions, and
// until when. Root N + 1 holds only when a threshold of root N's keys and a
// threshold of its own keys signed it, so that a studio can rotate release
// and root keys without a new updater.
//
// The format: ASCII text, every line ending in LF (no CR), in this order:
//
//   vellumtide-root 1
//   version <N: 1 to 2147483647, decimal, no sign, no leading zero>
//   expires <YYYY-MM-DDTHH:MM:SSZ, UTC>
//   threshold <k: 1 to the number of root keys>
//   root <public key: 64 lower-case hex digits>       (1 to 16 lines)
//   release <public key: 64 lower-case hex digits>    (1 to 16 lines)
//   signature <public key> <Ed25519 signature: 128 hex digits>
//                                                     (1 to 32 lines)
//
// Fields are separated by one blank; a key appears once among the root lines,
// once among the release lines and once among the signature lines. Each
// signature is the Ed25519 signature, by the key it names, of the 32-byte
// SHA-256 of every byte before the first "signature" line: signatures are
// added one by one, each on the machine that holds its key. The file is at
// most 16 KiB and ends right after the last signature line's LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/ed25519.h"

namespace vellumtide {

inline constexpr char kRootMagic[] = "vellumtide-root 1";
inline constexpr std::size_t kMaxRootFileSize = 16 * 1024;
inline constexpr std::size_t kMaxRootKeys = 16;
inline constexpr std::size_t kMaxReleaseKeys = 16;
inline constexpr std::size_t kMaxRootSignatures = 32;

// What a root states (the signed part).
struct RootStatements {
  std::int32_t version = 0;
  std::int64_t expires = 0;  // seconds since 1970, UTC
  std::size_t threshold = 0;
  std::vector<Ed25519PublicKey> rootKeys;
  std::vector<Ed25519PublicKey> releaseKeys;
  bool operator==(const RootStatements&) const = default;
};

struct RootSignature {
  Ed25519PublicKey key{};
  Ed25519Signature signature{};
};

// A parsed root: its statements, its signatures and how many leading bytes
// of the text they cover.
struct RootFile {
  RootStatements statements;
  std::vector<RootSignature> signatures;
  std::size_t signedSize = 0;
};

// Either the root or, when the text is out of shape in any way, why (one
// line naming the line number). Pure; never raises, never crashes, whatever
// the bytes. A parsed root is not yet trusted: see root_chain.h.
struct RootFileParse {
  std::optional<RootFile> file;
  std::string error;
};
RootFileParse ParseRootFile(std::string_view text);

// The root's text without signatures. Raises ETrustError when statements
// cannot be written in the format above (a version, expiry or threshold out
// of range, no keys, too many or a repeated one).
std::string WriteRootStatements(const RootStatements& statements);

// text (a root's statements, with or without signatures) with key's
// signature added. Raises ETrustError when text is no root, when key has
// signed it already, or when it has the most signatures already.
std::string AddRootSignature(std::string_view text, const Ed25519KeyPair& key);

// How many of keys (each counted once) signed root, parsed from text.
std::size_t CountRootSignatures(const RootFile& root, std::string_view text,
                                const std::vector<Ed25519PublicKey>& keys);

}  // namespace vellumtide
