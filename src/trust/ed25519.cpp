#include "trust/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "trust/ed25519_point.h"
#include "trust/gcrypt_library.h"
#include "trust/hex_text.h"
#include "trust/trust_error.h"

namespace vellumtide {

namespace {

class Sexp {
 public:
  Sexp() = default;
  explicit Sexp(gcry_sexp_t s) : s_(s) {}
  ~Sexp() { gcry_sexp_release(s_); }
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  gcry_sexp_t get() const { return s_; }
  gcry_sexp_t* out() { return &s_; }

 private:
  gcry_sexp_t s_ = nullptr;
};

[[noreturn]] void Fail(const std::string& what, gcry_error_t err) {
  throw ETrustError(what + ": " + gcry_strerror(err));
}

// The data of the first list that starts with token, exactly size bytes.
// libgcrypt may put the 0x40 prefix of a compressed point in front of q.
bool TokenBytes(gcry_sexp_t sexp, const char* token, std::uint8_t* out,
                std::size_t size) {
  Sexp list(gcry_sexp_find_token(sexp, token, 0));
  if (!list.get()) return false;
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(list.get(), 1, &length);
  if (data && length == size + 1 && data[0] == 0x40) {
    ++data;
    --length;
  }
  if (!data || length != size) return false;
  std::memcpy(out, data, size);
  return true;
}

// RFC 8032 takes S only below the group order L; libgcrypt reduces a larger
// one, so that S + L would pass for S.
bool ScalarBelowOrder(const std::uint8_t* s) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::uint8_t kOrder[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

void BuildMessage(Sexp& out, std::string_view message) {
  const gcry_error_t err = gcry_sexp_build(
      out.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
      static_cast<int>(message.size()), message.data());
  if (err) Fail("cannot prepare the message", err);
}

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(
    const Ed25519PublicKey& publicKey,
    const std::array<std::uint8_t, kEd25519KeySize>& seed)
    : publicKey_(publicKey), seed_(seed) {}

Ed25519KeyPair::~Ed25519KeyPair() {
  // Through a volatile pointer, so that the stores are not dropped as dead.
  volatile std::uint8_t* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

Ed25519KeyPair GenerateEd25519KeyPair() {
  EnsureGcrypt();
  Sexp params;
  gcry_error_t err = gcry_sexp_build(
      params.out(), nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
  if (err) Fail("cannot prepare the key generation", err);
  Sexp pair;
  err = gcry_pk_genkey(pair.out(), params.get());
  if (err) Fail("cannot generate a key", err);
  Sexp secret(gcry_sexp_find_token(pair.get(), "private-key", 0));
  Ed25519PublicKey publicKey{};
  std::array<std::uint8_t, kEd25519KeySize> seed{};
  if (!secret.get() || !TokenBytes(secret.get(), "q", publicKey.data(), 32) ||
      !TokenBytes(secret.get(), "d", seed.data(), 32)) {
    throw ETrustError("libgcrypt made a key of an unexpected form");
  }
  Ed25519KeyPair result(publicKey, seed);
  seed.fill(0);
  return result;
}

Ed25519Signature SignEd25519(const Ed25519KeyPair& key,
                             std::string_view message) {
  if (message.size() > kMaxEd25519MessageSize) {
    throw ETrustError("the message is too long to be signed directly");
  }
  if (const std::string why = Ed25519PublicKeyRefusal(key.publicKey());
      !why.empty()) {
    throw ETrustError("the signing key's public key is unusable: " + why);
  }
  Sexp secret;
  gcry_error_t err = gcry_sexp_build(
      secret.out(), nullptr,
      "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
      static_cast<int>(kEd25519KeySize), key.publicKey().data(),
      static_cast<int>(kEd25519KeySize), key.seed().data());
  if (err) Fail("cannot load the signing key", err);
  Sexp data;
  BuildMessage(data, message);
  Sexp signed_;
  err = gcry_pk_sign(signed_.out(), data.get(), secret.get());
  if (err) Fail("cannot sign", err);
  Ed25519Signature signature{};
  if (!TokenBytes(signed_.get(), "r", signature.data(), 32) ||
      !TokenBytes(signed_.get(), "s", signature.data() + 32, 32)) {
    throw ETrustError("libgcrypt made a signature of an unexpected form");
  }
  if (!VerifyEd25519(key.publicKey(), message, signature)) {
    throw ETrustError(
        "the signing key is damaged: its public key does not "
        "match its secret");
  }
  return signature;
}

bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
  if (message.size() > kMaxEd25519MessageSize ||
      !ScalarBelowOrder(signature.data() + 32) ||
      !Ed25519PublicKeyRefusal(key).empty()) {
    return false;
  }
  Sexp publicKey;
  Sexp sig;
  Sexp data;
  if (gcry_sexp_build(publicKey.out(), nullptr,
                      "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) ||
      gcry_sexp_build(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                      signature.data(), 32, signature.data() + 32)) {
    return false;
  }
  BuildMessage(data, message);
  return gcry_pk_verify(sig.get(), data.get(), publicKey.get()) == 0;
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
