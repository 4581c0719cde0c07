/*
 * Makes Ed25519 key pairs, signs and checks short messages with them, and judges public keys,
 * leaving the curve arithmetic to libsodium. Signing and checking both pass the key through
 * Ed25519PublicKeyRefusal first, which also initialises libsodium for them. A key pair keeps just
 * the seed and the public key; libsodium's longer secret key is rebuilt from the seed for each
 * signature and wiped afterwards.
 */
#include "trust/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "trust/hex_text.h"
#include "trust/sodium_library.h"
#include "trust/trust_error.h"

namespace vellumtide {

namespace {

// libsodium reads and writes our arrays through bare pointers at its own sizes, so a size that
// differed would run past their ends or leave bytes unset.
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519KeySize);
static_assert(crypto_sign_SEEDBYTES == kEd25519KeySize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

// libsodium's secret key: the seed followed by the public key; wiped when
// it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey() { sodium_memzero(bytes_, sizeof bytes_); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  unsigned char* data() { return bytes_; }

 private:
  unsigned char bytes_[crypto_sign_SECRETKEYBYTES] = {};
};

// y, the low 255 bits, is below p = 2^255 - 19, and x = 0 (y = 1 or y = p
// - 1) has no sign: RFC 8032's one encoding of each point. Byte compares
// only; libsodium does the arithmetic.
bool CanonicalEncoding(const Ed25519PublicKey& key) {
  const bool sign = key[31] & 0x80;
  // The bytes are little-endian, so p is 0xED, thirty times 0xFF, then 0x7F. With the upper 31
  // bytes at their maximum, key[0] alone decides: 0xEC is p - 1, and 0xED is p itself, already too
  // large.
  const bool topAllOnes = (key[31] & 0x7F) == 0x7F &&
                          std::all_of(key.begin() + 1, key.begin() + 31,
                                      [](std::uint8_t b) { return b == 0xFF; });
  if (topAllOnes && key[0] >= 0xED) return false;  // y >= p
  const bool yIsOne = key[0] == 1 && (key[31] & 0x7F) == 0 &&
                      std::all_of(key.begin() + 1, key.begin() + 31,
                                  [](std::uint8_t b) { return b == 0; });
  const bool yIsMinusOne = topAllOnes && key[0] == 0xEC;
  return !(sign && (yIsOne || yIsMinusOne));
}

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(
    const Ed25519PublicKey& publicKey,
    const std::array<std::uint8_t, kEd25519KeySize>& seed)
    : publicKey_(publicKey), seed_(seed) {}

Ed25519KeyPair::~Ed25519KeyPair() {
  sodium_memzero(seed_.data(), seed_.size());
}

Ed25519KeyPair GenerateEd25519KeyPair() {
  EnsureSodium();
  Ed25519PublicKey publicKey{};
  SecretKey secret;
  std::array<std::uint8_t, kEd25519KeySize> seed{};
  // The seed is taken back out of the secret key because it is the only secret the pair stores.
  if (crypto_sign_keypair(publicKey.data(), secret.data()) != 0 ||
      crypto_sign_ed25519_sk_to_seed(seed.data(), secret.data()) != 0) {
    throw ETrustError("libsodium cannot generate a key");
  }
  Ed25519KeyPair result(publicKey, seed);
  // result holds its own copy, and a plain array is not wiped when it goes.
  sodium_memzero(seed.data(), seed.size());
  return result;
}

Ed25519Signature SignEd25519(const Ed25519KeyPair& key,
                             std::string_view message) {
  if (message.size() > kMaxEd25519MessageSize) {
    throw ETrustError("the message is too long to be signed directly");
  }
  // Has to come before the libsodium calls below: it is what runs EnsureSodium here.
  if (const std::string why = Ed25519PublicKeyRefusal(key.publicKey());
      !why.empty()) {
    throw ETrustError("the signing key's public key is unusable: " + why);
  }
  Ed25519PublicKey derived{};
  SecretKey secret;
  if (crypto_sign_seed_keypair(derived.data(), secret.data(),
                               key.seed().data()) != 0) {
    throw ETrustError("libsodium cannot load the signing key");
  }
  // The public half is derived afresh from the seed, so a pair whose halves do not belong together
  // is caught before anything is signed.
  if (derived != key.publicKey()) {
    throw ETrustError(
        "the signing key is damaged: its public key does not "
        "match its secret");
  }
  Ed25519Signature signature{};
  if (crypto_sign_detached(
          signature.data(), nullptr,
          reinterpret_cast<const unsigned char*>(message.data()),
          message.size(), secret.data()) != 0) {
    throw ETrustError("libsodium cannot sign");
  }
  return signature;
}

bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
  if (message.size() > kMaxEd25519MessageSize ||
      !Ed25519PublicKeyRefusal(key).empty()) {
    return false;
  }
  return crypto_sign_verify_detached(
             signature.data(),
             reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), key.data()) == 0;
}

std::string Ed25519PublicKeyRefusal(const Ed25519PublicKey& key) {
  EnsureSodium();
  if (crypto_core_ed25519_is_valid_point(key.data())) return "";
  // Only the reason is left to find.
  if (!CanonicalEncoding(key)) {
    return "it is no point's canonical encoding";
  }
  unsigned char multiple[crypto_core_ed25519_BYTES];
  // The first doubling, 2 * key, also serves as the curve test: the addition fails for an encoding
  // that is not on the curve.
  if (crypto_core_ed25519_add(multiple, key.data(), key.data()) != 0) {
    return "it is not a point of the curve";
  }
  // 8 * key is the neutral point exactly when key's order divides 8.
  for (int i = 0; i < 2; ++i) {
    // Takes 2 * key to 4 * key, then to 8 * key.
    crypto_core_ed25519_add(multiple, multiple, multiple);
  }
  // The neutral point is x = 0, y = 1: little-endian, a 1 and then 31 zero bytes.
  static constexpr unsigned char kNeutral[crypto_core_ed25519_BYTES] = {1};
  if (sodium_memcmp(multiple, kNeutral, sizeof kNeutral) == 0) {
    return "it is a point of small order, which signatures of anything "
           "could match";
  }
  return "it is a point outside the prime-order group that every Ed25519 "
         "key lies in";
}

std::string PublicKeyText(const Ed25519PublicKey& key) {
  return ToHex(key.data(), key.size());
}

std::optional<Ed25519PublicKey> ParsePublicKeyText(std::string_view text) {
  const auto bytes = FromHex(text, kEd25519KeySize);
  if (!bytes) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace vellumtide
