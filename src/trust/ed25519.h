// Ed25519 signatures (RFC 8032, over libsodium): key pairs, signing and
// checking. Keys and signatures travel as lower-case hex text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// What is signed is a digest or a short text; a longer message is refused,
// so that nothing large is ever signed or checked by mistake.
inline constexpr std::size_t kMaxEd25519MessageSize = 16 * 1024;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// The private half: the 32-byte seed of RFC 8032 and its public key. The
// seed is wiped when the object goes.
class Ed25519KeyPair {
 public:
  Ed25519KeyPair(const Ed25519PublicKey& publicKey,
                 const std::array<std::uint8_t, kEd25519KeySize>& seed);
  ~Ed25519KeyPair();
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;

  const Ed25519PublicKey& publicKey() const { return publicKey_; }
  const std::array<std::uint8_t, kEd25519KeySize>& seed() const {
    return seed_;
  }

 private:
  Ed25519PublicKey publicKey_;
  std::array<std::uint8_t, kEd25519KeySize> seed_;
};

// A new key pair from libsodium's strong random source. Raises ETrustError
// only when libsodium cannot be initialised.
Ed25519KeyPair GenerateEd25519KeyPair();

// The signature of message. Raises ETrustError for a message longer than
// kMaxEd25519MessageSize, for a public key that Ed25519PublicKeyRefusal
// refuses, and when the pair's public key does not belong to its seed (a
// damaged key file would otherwise sign what nobody can check).
Ed25519Signature SignEd25519(const Ed25519KeyPair& key,
                             std::string_view message);

// True only when signature is key's valid signature of message (RFC 8032:
// S below the group order; R and the key canonical and not of small order),
// false for a message longer than kMaxEd25519MessageSize and for a key
// Ed25519PublicKeyRefusal refuses. Never raises for bad input; raises
// ETrustError only when libsodium cannot be initialised. Any thread.
bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature);

// "" when key is one a signature can be checked against: the canonical
// encoding of a point of the curve's prime-order group (where every key that
// RFC 8032 derives from a seed lies; RFC 8032, 5.1.3); otherwise why not, as
// a clause for a message ("it is a point of small order, ..."). Never raises
// for bad input; raises ETrustError only when libsodium cannot be
// initialised. Any thread.
std::string Ed25519PublicKeyRefusal(const Ed25519PublicKey& key);

// The public key's text form, the one a build takes: 64 lower-case hex
// digits.
std::string PublicKeyText(const Ed25519PublicKey& key);
// The key of that form, or nullopt for anything else (no blanks, no upper
// case). Whether it is a usable point: Ed25519PublicKeyRefusal.
std::optional<Ed25519PublicKey> ParsePublicKeyText(std::string_view text);

}  // namespace vellumtide
